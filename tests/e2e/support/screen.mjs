// A private X server for one test, and what its screen shows: read back with
// xwd, so a test sees even the frames painted before any WebDriver session
// exists.

import { execFile } from "node:child_process";
import { writeFileSync } from "node:fs";
import { promisify } from "node:util";
import { deflateSync, crc32 } from "node:zlib";

import { Child, until } from "./processes.mjs";

const run = promisify(execFile);

export class PrivateDisplay {
  // -noreset: by default the server resets when its last client leaves, and
  // a program that connects during the reset (the next start right after a
  // quit) fails to open the display.
  static async start(width, height) {
    const args = ["-displayfd", "3", "-screen", "0", `${width}x${height}x24`, "-nolisten", "tcp", "-noreset"];
    const server = new Child("Xvfb", args, {
      stdio: ["ignore", "ignore", "pipe", "pipe"],
    });
    let number = "";
    server.process.stdio[3].setEncoding("utf8");
    server.process.stdio[3].on("data", (text) => {
      number += text;
    });
    await until("the X server", () => (number.includes("\n") ? true : undefined), 30000);
    return new PrivateDisplay(server, `:${number.trim()}`);
  }

  constructor(server, name) {
    this.server = server;
    this.name = name;
  }

  async stop() {
    await this.server.stop();
  }

  // A window that goes away while xwd walks the screen's windows (a program
  // starting or quitting) fails the dump with BadWindow: that dump is taken
  // again.
  async capture() {
    for (let attempt = 1; ; ++attempt) {
      try {
        const { stdout } = await run("xwd", ["-root", "-silent", "-display", this.name], {
          encoding: "buffer",
          maxBuffer: 64 * 1024 * 1024,
          timeout: 10000,
        });
        return Frame.fromXwd(stdout);
      } catch (error) {
        if (attempt >= 5 || !String(error.stderr ?? error.message).includes("BadWindow")) throw error;
      }
    }
  }
}

// An RGB picture of the screen.
export class Frame {
  constructor(width, height, rgb) {
    this.width = width;
    this.height = height;
    this.rgb = rgb;
  }

  // The X window dump format: a header of 32-bit fields in the server's byte
  // order, a colour map, then the pixels of a TrueColor visual.
  static fromXwd(data) {
    const bigEndian = data.readUInt32BE(0) < 0x10000;
    const field = (index) => (bigEndian ? data.readUInt32BE(index * 4) : data.readUInt32LE(index * 4));
    const [headerSize, width, height] = [field(0), field(4), field(5)];
    const [pixelOrder, bitsPerPixel, bytesPerLine] = [field(7), field(11), field(12)];
    const [redMask, greenMask, blueMask, colours] = [field(14), field(15), field(16), field(19)];
    if (bitsPerPixel !== 24 && bitsPerPixel !== 32) throw new Error(`xwd gave ${bitsPerPixel} bits per pixel`);
    const bytes = bitsPerPixel / 8;
    const read = pixelOrder === 0 ? (at) => data.readUIntLE(at, bytes) : (at) => data.readUIntBE(at, bytes);
    const start = headerSize + colours * 12;
    const rgb = Buffer.alloc(width * height * 3);
    const channel = (pixel, mask) => {
      const shift = 31 - Math.clz32(mask & -mask);
      return ((pixel & mask) >>> shift) & 0xff;
    };
    for (let y = 0; y < height; ++y) {
      for (let x = 0; x < width; ++x) {
        const pixel = read(start + y * bytesPerLine + x * bytes);
        const out = (y * width + x) * 3;
        rgb[out] = channel(pixel, redMask);
        rgb[out + 1] = channel(pixel, greenMask);
        rgb[out + 2] = channel(pixel, blueMask);
      }
    }
    return new Frame(width, height, rgb);
  }

  // "#rrggbb" at a point.
  at(x, y) {
    const i = (y * this.width + x) * 3;
    return `#${[0, 1, 2].map((c) => this.rgb[i + c].toString(16).padStart(2, "0")).join("")}`;
  }

  // The colours in a rectangle, with how many pixels have each.
  colours(x, y, width, height) {
    const counts = new Map();
    for (let row = y; row < y + height; ++row) {
      for (let column = x; column < x + width; ++column) {
        const colour = this.at(column, row);
        counts.set(colour, (counts.get(colour) ?? 0) + 1);
      }
    }
    return counts;
  }

  savePng(path) {
    writeFileSync(path, encodePng(this.width, this.height, this.rgb));
  }
}

function chunk(type, body) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(body.length);
  const tagged = Buffer.concat([Buffer.from(type, "ascii"), body]);
  const check = Buffer.alloc(4);
  check.writeUInt32BE(crc32(tagged));
  return Buffer.concat([length, tagged, check]);
}

function encodePng(width, height, rgb) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const rows = Buffer.alloc(height * (width * 3 + 1));
  for (let y = 0; y < height; ++y) rgb.copy(rows, y * (width * 3 + 1) + 1, y * width * 3, (y + 1) * width * 3);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(rows)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}
