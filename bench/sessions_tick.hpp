#pragma once

namespace korva::bench {

// The v3.1 session manager's tick with `sessions` sessions each holding one
// cursor-force batch for the same simulated arm, against applying those
// batches once each, interleaved rounds in one process with the main loop
// held still: the direct time over the tick's, best of each. NaN when the rig
// did not come up. The engine is not started; call it before one is.
double held_batch_tick_ratio(int sessions);

}  // namespace korva::bench
