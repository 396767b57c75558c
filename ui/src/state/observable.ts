// A value that views draw and that changes over time: holders keep their state in one of these,
// views subscribe to it (see screens/use-observable.ts), tests read it directly.
export class Observable<T> {
  private value: T;
  private readonly subscribers = new Set<(value: T) => void>();

  constructor(initial: T) {
    this.value = initial;
  }

  get(): T {
    return this.value;
  }

  set(next: T): void {
    if (Object.is(next, this.value)) return;
    this.value = next;
    for (const s of Array.from(this.subscribers)) s(next);
  }

  update(patch: Partial<T>): void {
    this.set({ ...this.value, ...patch });
  }

  subscribe(subscriber: (value: T) => void): () => void {
    this.subscribers.add(subscriber);
    return () => {
      this.subscribers.delete(subscriber);
    };
  }
}

/** Page storage as the holders need it: the web view's local storage, or a map in tests. */
export interface PageStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}
