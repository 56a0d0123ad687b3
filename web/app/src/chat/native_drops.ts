// The paths of files dropped on the window. The web view hands the page a
// drop of files without their paths; the shell tells them with its own
// event once the core has recorded the drop, so that a drop request with
// those paths is let through. A page drop and the shell's word of it come
// within moments of each other, in either order.

export const kFileDropEvent = "app://file-drop";

// Longest time between a drop the page saw and the shell's word of it.
export const kDropPairMs = 3000;

type Listen = (event: string, callback: (payload: unknown) => void) => Promise<unknown>;

function pathsOf(payload: unknown): string[] {
  const paths = (payload as { paths?: unknown } | null)?.paths;
  return Array.isArray(paths) ? paths.filter((path): path is string => typeof path === "string" && path !== "") : [];
}

export class NativeFileDrops {
  private told: { paths: string[]; at: number } | null = null;
  private readonly waiting: ((paths: string[]) => void)[] = [];

  constructor(
    listen: Listen,
    private readonly now: () => number = () => Date.now(),
  ) {
    void listen(kFileDropEvent, (payload) => this.heard(payload));
  }

  // The paths of the drop the page has just seen: those the shell told just
  // before, or else those it tells next; null when it tells none in time.
  // Each word of the shell serves one drop.
  take(): Promise<string[] | null> {
    const told = this.told;
    this.told = null;
    if (told !== null && this.now() - told.at <= kDropPairMs) return Promise.resolve(told.paths);
    return new Promise((resolve) => {
      const waiter = (paths: string[]) => {
        clearTimeout(timer);
        resolve(paths);
      };
      const timer = setTimeout(() => {
        this.waiting.splice(this.waiting.indexOf(waiter), 1);
        resolve(null);
      }, kDropPairMs);
      this.waiting.push(waiter);
    });
  }

  private heard(payload: unknown) {
    const paths = pathsOf(payload);
    if (paths.length === 0) return;
    const waiter = this.waiting.shift();
    if (waiter) waiter(paths);
    else this.told = { paths, at: this.now() };
  }
}

const dropsOfListen = new WeakMap<object, NativeFileDrops>();

// One listener per window's client, made before any drop can happen.
export function nativeFileDrops(owner: object, listen: Listen): NativeFileDrops {
  let drops = dropsOfListen.get(owner);
  if (drops === undefined) {
    drops = new NativeFileDrops(listen);
    dropsOfListen.set(owner, drops);
  }
  return drops;
}
