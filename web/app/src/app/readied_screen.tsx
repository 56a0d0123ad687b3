// A screen whose code loads when it is first shown, or earlier once readied.
// A lazily loaded screen suspends on its first showing and React then holds
// the fallback on screen for a third of a second even when the code arrives
// at once; a screen readied before its first showing is drawn straight
// away instead. Whichever showed first stays, so a shown screen is never
// swapped for the other.

import { type ComponentProps, type ComponentType, lazy } from "react";

// A module whose default export is a screen, whatever its props.
type ScreenModule = { default: ComponentType<any> };

export interface ReadiedScreen<M extends ScreenModule> {
  Screen: ComponentType<ComponentProps<M["default"]>>;
  // Loads the code and answers its module; a failure is left to the first
  // showing, which then tries again.
  ready(): Promise<M | null>;
}

export function readiedScreen<M extends ScreenModule>(load: () => Promise<M>): ReadiedScreen<M> {
  type P = ComponentProps<M["default"]>;
  const Lazy = lazy(load) as unknown as ComponentType<P>;
  let readied: ComponentType<P> | null = null;
  let lazyShown = false;
  function Screen(props: P) {
    if (readied !== null && !lazyShown) {
      const Readied = readied;
      return <Readied {...props} />;
    }
    lazyShown = true;
    return <Lazy {...props} />;
  }
  const ready = () =>
    load().then(
      (module) => {
        readied = module.default;
        return module;
      },
      () => null,
    );
  return { Screen, ready };
}
