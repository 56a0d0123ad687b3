// A screen whose code loads when it is first shown and can also be readied
// ahead of time. Once readied, a first visit shows the screen at once, where
// the lazy one would suspend and hold its fallback on screen for a third of
// a second (React keeps a fallback up that long before it reveals what
// replaced it), and a screen that asks the core for its contents when it
// mounts would ask only then. Whichever showed first stays, so a shown
// screen is never swapped for the other (which would remount it).

import { type ComponentProps, type ComponentType, lazy } from "react";

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type AnyScreen = ComponentType<any>;

// `readied` runs once the code is in, ahead of a visit (a screen's warm-up).
export function readiedScreen<M extends { default: AnyScreen }>(
  load: () => Promise<M>,
  readied: (loaded: M) => void = () => {},
) {
  type P = ComponentProps<M["default"]>;
  const Lazy = lazy(load) as unknown as ComponentType<P>;
  let module: M | null = null;
  let lazyShown = false;
  function Screen(props: P) {
    if (module !== null && !lazyShown) {
      const Loaded = module.default as ComponentType<P>;
      return <Loaded {...props} />;
    }
    lazyShown = true;
    return <Lazy {...props} />;
  }
  const ready = () =>
    load().then(
      (loaded) => {
        module = loaded;
        readied(loaded);
      },
      () => {},
    );
  // The screen's code, once readied.
  const loaded = (): M | null => module;
  return { Screen, ready, loaded };
}
