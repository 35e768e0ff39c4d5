// Where the demo canvas draws a point of the demos' scenes.
export const W = 480, H = 360;
// Canvas pixels per metre: the gel sheet as it was drawn, the cube so that
// its corners stay inside the canvas however it turns (the height of a
// corner reaches 1.5 times the half diagonal, see toCanvas).
export const GEL_SCALE = 360;
export function cubeScale(half, width = W, height = H, margin = 8) {
  const reach = Math.sqrt(3) * half;
  return Math.min((width / 2 - margin) / reach, (height / 2 - margin) / (1.5 * reach));
}

// Seen from above and in front: x across, depth z foreshortened, height y up,
// so that the sheet's sag shows.
export function toCanvas(x, y, z, scale = GEL_SCALE) {
  return [W / 2 + x * scale, H / 2 + (z * 0.5 - y) * scale];
}

// A vector turned by the quaternion [x, y, z, w].
export function rotate(q, v) {
  const [x, y, z, w] = q;
  const t = [2 * (y * v[2] - z * v[1]), 2 * (z * v[0] - x * v[2]), 2 * (x * v[1] - y * v[0])];
  return [v[0] + w * t[0] + (y * t[2] - z * t[1]), v[1] + w * t[1] + (z * t[0] - x * t[2]),
    v[2] + w * t[2] + (x * t[1] - y * t[0])];
}

