// Run-time checks of the replies the core sends. Each check returns the value
// typed, or throws ReplyShapeError naming the member that does not fit, so a
// reply is either wholly what the screens expect or refused as a whole.
// Members a check does not name are ignored: a newer core may add some.

export class ReplyShapeError extends Error {
  constructor(
    readonly path: string,
    readonly expected: string,
  ) {
    super(`${path}: expected ${expected}`);
    this.name = "ReplyShapeError";
  }
}

export type Check<T> = (value: unknown, path?: string) => T;
export type Checked<C> = C extends Check<infer T> ? T : never;

function fail(path: string, expected: string): never {
  throw new ReplyShapeError(path, expected);
}

export const string: Check<string> = (value, path = "$") =>
  typeof value === "string" ? value : fail(path, "a string");

export const boolean: Check<boolean> = (value, path = "$") =>
  typeof value === "boolean" ? value : fail(path, "a boolean");

export const number: Check<number> = (value, path = "$") =>
  typeof value === "number" && Number.isFinite(value) ? value : fail(path, "a number");

export function integer(min = Number.MIN_SAFE_INTEGER, max = Number.MAX_SAFE_INTEGER): Check<number> {
  return (value, path = "$") =>
    typeof value === "number" && Number.isInteger(value) && value >= min && value <= max
      ? value
      : fail(path, `an integer from ${min} to ${max}`);
}

export function oneOf<const T extends readonly string[]>(ids: T): Check<T[number]> {
  return (value, path = "$") =>
    typeof value === "string" && ids.includes(value) ? (value as T[number]) : fail(path, `one of ${ids.join(", ")}`);
}

export const isNull: Check<null> = (value, path = "$") => (value === null ? null : fail(path, "null"));

export function nullable<T>(check: Check<T>): Check<T | null> {
  return (value, path = "$") => (value === null || value === undefined ? null : check(value, path));
}

export function array<T>(check: Check<T>): Check<T[]> {
  return (value, path = "$") => {
    if (!Array.isArray(value)) fail(path, "an array");
    return value.map((item, index) => check(item, `${path}[${index}]`));
  };
}

type Shape = Record<string, Check<unknown>>;
type Required<S extends Shape> = { [K in keyof S]: Checked<S[K]> };
type Optional<S extends Shape> = { [K in keyof S]?: Checked<S[K]> };

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// An object with every member of `required` and, when present and not null,
// the members of `optional`.
export function object<R extends Shape, O extends Shape = Record<never, never>>(
  required: R,
  optional?: O,
): Check<Required<R> & Optional<O>> {
  return (value, path = "$") => {
    if (!isRecord(value)) fail(path, "an object");
    const out: Record<string, unknown> = {};
    for (const [name, check] of Object.entries(required)) {
      if (!Object.hasOwn(value, name)) fail(`${path}.${name}`, "a member");
      out[name] = check(value[name], `${path}.${name}`);
    }
    for (const [name, check] of Object.entries(optional ?? {})) {
      if (value[name] !== undefined && value[name] !== null) out[name] = check(value[name], `${path}.${name}`);
    }
    return out as Required<R> & Optional<O>;
  };
}

// A record told apart by its "kind" member; each kind's own check reads the
// rest. The caller narrows the result to its union type.
export function tagged<const K extends string>(cases: Record<K, Check<unknown>>): Check<{ kind: K }> {
  const kind = oneOf(Object.keys(cases) as K[]);
  return (value, path = "$") => {
    if (!isRecord(value)) fail(path, "an object");
    const tag = kind(value.kind, `${path}.kind`);
    return { ...(cases[tag](value, path) as object), kind: tag };
  };
}
