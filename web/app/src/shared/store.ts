// A value that screens follow (useSyncExternalStore: subscribe, current),
// and one such object per key (a command client), made on first use.

export class Store<T> {
  private readonly listeners = new Set<() => void>();

  constructor(private value: T) {}

  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };

  current = () => this.value;

  protected set(state: T) {
    this.value = state;
    for (const listener of this.listeners) listener();
  }
}

export function onePer<K extends object, V>(make: (key: K) => V): (key: K) => V {
  const made = new WeakMap<K, V>();
  return (key) => {
    let value = made.get(key);
    if (value === undefined) {
      value = make(key);
      made.set(key, value);
    }
    return value;
  };
}
