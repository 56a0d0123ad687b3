// The newest copy of one value several screens read (the Agents, the
// programs found on the machine), with the ordering rule of the chat copies
// (chat/chat_copies.ts): a change's answer is the value as it stands and is
// always taken; a read is taken only if no copy was published since it was
// asked for (its `mark`), so a read overtaken by a change is dropped.

import { Store } from "./store";

export class SharedCopy<T> extends Store<T | null> {
  // Counts the copies taken, so a read can tell whether one came meanwhile.
  private version = 0;

  constructor() {
    super(null);
  }

  // The mark to hand back with a read's answer (see `offer`).
  mark(): number {
    return this.version;
  }

  // A copy the core answered a change with.
  publish(value: T) {
    this.version++;
    this.set(value);
  }

  // A copy read after `mark()`: answers whether it was taken.
  offer(value: T, mark: number): boolean {
    if (mark !== this.version) return false;
    this.publish(value);
    return true;
  }
}
