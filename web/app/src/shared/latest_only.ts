// Runs one write at a time and, of the values submitted meanwhile, writes
// only the newest: a burst of changes (holding a zoom key) costs at most two
// writes, and the last value always lands last.
export class LatestOnly<T> {
  private pending: { value: T } | null = null;
  private running: Promise<void> | null = null;

  constructor(private readonly write: (value: T) => Promise<void>) {}

  submit(value: T): Promise<void> {
    this.pending = { value };
    this.running ??= this.drain();
    return this.running;
  }

  private async drain(): Promise<void> {
    try {
      while (this.pending !== null) {
        const { value } = this.pending;
        this.pending = null;
        await this.write(value);
      }
    } finally {
      this.running = null;
    }
  }
}
