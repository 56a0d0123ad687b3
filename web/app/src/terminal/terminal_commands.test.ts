import { describe, expect, it } from "vitest";

import { commandReplies } from "@vz/commands";

import { ReplyShapeError } from "../bridge/check";
import { decodeBase64, encodeBase64 } from "../shared/base64";
import { imageFormat, pathsFromUriList, readAnswer } from "./terminal_commands";

// A reply as the page takes it: the core's described check, then the
// output loop's answer.
const read = (reply: unknown, raw: Uint8Array | null = null) => readAnswer(commandReplies.read_terminal_output(reply), "$", raw);
const hi = new TextEncoder().encode("hi");

describe("terminal replies and attachments", () => {
  it.each([
    [{ kind: "idle", waitingForInput: false }, { kind: "idle" }],
    [{ kind: "output", sequence: 3, bytesBase64: "aGk=" }, { kind: "output", sequence: 3, bytes: hi, replay: false }],
    [{ kind: "output", sequence: 0, bytesBase64: "", replay: true }, { kind: "output", sequence: 0, bytes: new Uint8Array(), replay: true }],
    [{ kind: "exited", sequence: 9, status: { code: null, signal: "SIGKILL" } }, { kind: "exited", sequence: 9, status: { code: null, signal: "SIGKILL" } }],
  ])("reads %j", (reply, expected) => {
    expect(read(reply)).toEqual(expected);
  });

  it("takes the output's bytes the shell handed over raw", () => {
    expect(read({ kind: "output", sequence: 4 }, hi)).toEqual({ kind: "output", sequence: 4, bytes: hi, replay: false });
  });

  it.each([{ kind: "output", sequence: 1 }, { kind: "exited", sequence: 1 }, { kind: "output", sequence: -1, bytesBase64: "" }, { kind: "other" }])(
    "refuses %j",
    (reply) => {
      expect(() => read(reply)).toThrow(ReplyShapeError);
    },
  );

  it("takes the local files of a dropped URI list", () => {
    const list = ["# dragged from the file manager", "file:///home/u/My%20Notes.md", "file://localhost/tmp/a'b", "https://example.com/x", "file://server/share/f", ""].join("\r\n");
    expect(pathsFromUriList(list)).toEqual(["/home/u/My Notes.md", "/tmp/a'b"]);
  });

  it("encodes what it decodes, beyond one chunk", () => {
    const bytes = new Uint8Array(100_000).map((_, i) => (i * 7) % 256);
    expect(decodeBase64(encodeBase64(bytes))).toEqual(bytes);
  });

  it.each([
    ["image/png", "png"],
    ["IMAGE/JPEG", "jpeg"],
    ["image/svg+xml", null],
  ])("stages %s as %s", (type, format) => {
    expect(imageFormat(type)).toBe(format);
  });
});
