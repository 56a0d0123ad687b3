// A W3C WebDriver client over HTTP, enough for these tests. Every request
// has a time limit: a session whose browser never answers (no display, no
// automation) would otherwise hang the test forever.

export const kDefaultLimitMs = 30000;

export class WebDriverError extends Error {
  constructor(what, status, body) {
    super(`${what}: HTTP ${status} ${JSON.stringify(body?.value ?? body)}`);
    this.status = status;
    this.code = body?.value?.error;
  }
}

// WebKitWebDriver now and then loses a script's answer on its way back from
// the page ("Could not parse script result"): the script ran, its result is
// gone. A poll, which is run again until it answers, takes that as "not yet".
export function lostResult(error) {
  return error instanceof WebDriverError && error.code === "unknown error" && /Could not parse script result/.test(error.message);
}

export async function request(base, method, path, body, limitMs = kDefaultLimitMs) {
  const what = `${method} ${path}`;
  let response;
  try {
    response = await fetch(`${base}${path}`, {
      method,
      headers: body === undefined ? {} : { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(limitMs),
    });
  } catch (error) {
    throw new Error(`${what} got no answer within ${limitMs} ms (${error.name})`);
  }
  const answer = await response.json().catch(() => ({}));
  if (!response.ok) throw new WebDriverError(what, response.status, answer);
  return answer.value;
}

// One session, with the commands the tests use.
export class WebDriverSession {
  constructor(base, id) {
    this.base = base;
    this.id = id;
  }

  static async create(base, capabilities, limitMs) {
    const value = await request(base, "POST", "/session", { capabilities: { alwaysMatch: capabilities } }, limitMs);
    return new WebDriverSession(base, value.sessionId);
  }

  call(method, path, body, limitMs) {
    return request(this.base, method, `/session/${this.id}${path}`, body, limitMs);
  }

  delete(limitMs) {
    return request(this.base, "DELETE", `/session/${this.id}`, undefined, limitMs);
  }

  // Runs a function body in the page; `return` gives the result.
  execute(script, args = []) {
    return this.call("POST", "/execute/sync", { script, args });
  }

  async find(css) {
    const found = await this.call("POST", "/element", { using: "css selector", value: css });
    return Object.values(found)[0];
  }

  click(element, limitMs) {
    return this.call("POST", `/element/${element}/click`, {}, limitMs);
  }

  // Two presses of the mouse's main button on the element, as a user's
  // double click.
  async doubleClick(element) {
    const reference = { "element-6066-11e4-a52e-4f735466cecf": element };
    const centre = await this.execute(
      "arguments[0].scrollIntoView({ block: 'center' }); const r = arguments[0].getBoundingClientRect();" +
        "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];",
      [reference],
    );
    const press = [{ type: "pointerDown", button: 0 }, { type: "pointerUp", button: 0 }];
    await this.pointer([{ type: "pointerMove", origin: "viewport", x: centre[0], y: centre[1] }, ...press, ...press]);
  }

  // Moves and presses a real mouse through `actions`, then lets go of it.
  async pointer(actions) {
    await this.call("POST", "/actions", { actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions }] });
    await this.call("DELETE", "/actions");
  }

  // Presses a key with modifiers held ("\uE009" is Control, "\uE008" Shift).
  async press(key, modifiers = []) {
    const down = [...modifiers, key].map((value) => ({ type: "keyDown", value }));
    const up = [key, ...[...modifiers].reverse()].map((value) => ({ type: "keyUp", value }));
    await this.call("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions: [...down, ...up] }] });
    await this.call("DELETE", "/actions");
  }

  windowRect() {
    return this.call("GET", "/window/rect");
  }

  // The page as a PNG.
  async screenshot() {
    return Buffer.from(await this.call("GET", "/screenshot"), "base64");
  }
}

export const Keys = { control: "\uE009", shift: "\uE008" };
