// The two exports of one song the shell's end-to-end tests watch: 24 s each,
// long enough to count as music.
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";

export function makeNightDrive(folder) {
  mkdirSync(folder, { recursive: true });
  for (const [name, freq] of [["Night Drive v1.wav", 220], ["Night Drive v2.wav", 330]]) {
    execFileSync("ffmpeg", ["-nostdin", "-v", "error", "-f", "lavfi", "-i",
      `sine=frequency=${freq}:duration=24:sample_rate=44100`, "-af", "volume=0.5", join(folder, name)]);
  }
}
