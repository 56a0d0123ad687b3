// The companion link as the end-to-end tests drive it, against the fake
// hosted service's relay: the test phone (tests/support/remote_phone/
// phone.py), the relay socket's hellos answered as the relay answers them,
// and a command the phone signs and seals delivered on that socket.

import { execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

import { tellService } from "./hosted.mjs";
import { Child, until } from "./processes.mjs";

const kPhoneProgram = fileURLToPath(new URL("../../support/remote_phone/phone.py", import.meta.url));

// The test phone: one JSON request a line in, one JSON answer a line out.
export class Phone {
  constructor() {
    this.child = new Child("python3", [kPhoneProgram], { stdio: ["pipe", "pipe", "pipe"] });
    this.answered = 0;
  }
  async call(request) {
    this.child.process.stdin.write(JSON.stringify(request) + "\n");
    const lines = () => this.child.output.split("\n").filter((line) => line.startsWith("{"));
    const line = await until(`the phone's answer to ${request.op}`, () => lines()[this.answered]);
    this.answered += 1;
    const answer = JSON.parse(line);
    if (!answer.ok) throw new Error(`the phone refused ${request.op}: ${answer.error}`);
    return answer;
  }
}

// The hellos the desktop sent on relay sockets so far.
async function hellos(hosted) {
  const { messages } = await tellService(hosted, { socketMessages: true });
  return messages.filter((message) => !message.binary && JSON.parse(message.data).t === "hello").length;
}

// Waits for hello number `count` and answers it as the relay does, with the links it holds.
export async function answerHello(hosted, count) {
  await until(`hello ${count} on the relay socket`, async () => ((await hellos(hosted)) >= count ? true : undefined), 60000, 250);
  const { links } = await tellService(hosted, { relayState: true });
  const frame = { t: "hello_ok", links: links.map((link_id) => ({ link_id })), token_exp: Math.floor(Date.now() / 1000) + 3600 };
  await tellService(hosted, { socketFrame: { kind: "text", data: JSON.stringify(frame) } });
}

// Has the phone sign and seal one command for its link, and the relay
// deliver it to the computer.
export async function deliverCommand(hosted, phone, linkId, seq, commandType, members) {
  const now = Math.floor(Date.now() / 1000);
  const command = await phone.call({ op: "command", link_id: linkId, command_type: commandType, seq, issued_at: now, expires_at: now + 60, members });
  const delivery = { t: "delivery", id: String(seq), frame: command.envelope };
  await tellService(hosted, { socketFrame: { kind: "text", data: JSON.stringify(delivery) } });
}

// The pairing link in the QR code that Remote shows, read with zbarimg from
// a screenshot of the window. A shot taken before the page painted the
// code in view (on a busy machine the scroll and the paint can come after
// the shot) reads nothing: the code is shot again until it reads.
export async function readPairingQr(app, shots) {
  const path = join(shots, "pairing-qr-code.png");
  return until(
    "a readable QR code",
    async () => {
      await app.session.execute('document.querySelector(".vz-remote-qr").scrollIntoView({ block: "center" }); return true;');
      writeFileSync(path, await app.session.screenshot());
      try {
        return execFileSync("zbarimg", ["--raw", "-q", path], { encoding: "utf8" }).trim() || undefined;
      } catch {
        return undefined;
      }
    },
    30000,
    250,
  );
}
