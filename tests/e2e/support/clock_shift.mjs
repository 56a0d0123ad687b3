// A wall clock that a test moves while the program runs: the program starts
// with the preloaded shim of clock_shift.c (built as vz-e2e-clock-shift,
// named by VZ_CLOCK_SHIFT), which adds the milliseconds written in a file
// of the test's home to every reading of the real-time clock.

import { closeSync, openSync, readFileSync, writeFileSync, writeSync } from "node:fs";
import { join } from "node:path";

// The number as the shim reads it, always the same length, so that it is
// overwritten in place in the mapped file.
const record = (ms) => Buffer.from(`${String(Math.trunc(ms)).padEnd(31)}\n`, "ascii");

// Makes the desktop's later starts run on the movable clock; answers the
// clock, at no shift.
export function movableClock(desktop) {
  const library = process.env.VZ_CLOCK_SHIFT;
  if (!library) throw new Error("VZ_CLOCK_SHIFT names no clock shim");
  const file = join(desktop.home, "clock-shift");
  writeFileSync(file, record(0));
  const preload = `export LD_PRELOAD='${library}' VZ_CLOCK_SHIFT_FILE='${file}' ASAN_OPTIONS="\${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"`;
  const wrapper = readFileSync(desktop.wrapper, "utf8").replace(/^exec /m, `${preload}\nexec `);
  writeFileSync(desktop.wrapper, wrapper);
  return {
    // Sets the program's wall clock `ms` ahead of the machine's.
    shift(ms) {
      const fd = openSync(file, "r+");
      try {
        const bytes = record(ms);
        writeSync(fd, bytes, 0, bytes.length, 0);
      } finally {
        closeSync(fd);
      }
    },
  };
}
