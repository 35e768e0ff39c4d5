// What the pointing device is doing, in words, for each state its engine
// publishes ("sm_gesture" of the engine's debug state).
const WORDS = {
  Move: "moving the pointer: the pen is on the floor",
  Scroll: "scrolling: the pen is pressed into the floor",
  JustAboveFloor: "the pen hovers just above the floor",
  None: "the pen is off the floor",
  WaitingForIdle: "the pen is left alone and will go to its rest position",
  MovingToIdle: "the pen goes to its rest position",
  Idle: "the pen is held at its rest position",
  RampUpForcesOnStart: "starting: the arm's forces come up",
  CalibrateAbsoluteMove: "calibrating the absolute movement",
  DslActive: "a gesture of the gesture files holds the pen",
};

export function stateWords(name) {
  return WORDS[name] || (name ? `in the engine's state "${name}"` : "no state yet");
}
