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

// A value as the core reads it in a request: wherever a member may be left
// out, null reads the same (the check of a reply drops null members, so a
// checked value never holds one).
export type Sendable<T> = T extends readonly (infer E)[]
  ? readonly Sendable<E>[]
  : T extends object
    ? { [K in keyof T]: undefined extends T[K] ? Sendable<T[K]> | null : Sendable<T[K]> }
    : T;

function fail(path: string, expected: string): never {
  throw new ReplyShapeError(path, expected);
}

// The combinators check their members and elements with an empty path and
// put the member's place in front of the path only when a check fails:
// building every member's path up front cost a large reply (a chat of
// thousands of items) more than checking it.
function failedWithin(error: unknown, place: string): never {
  if (error instanceof ReplyShapeError) throw new ReplyShapeError(place + error.path, error.expected);
  throw error;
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
  const known = new Set<string>(ids);
  return (value, path = "$") =>
    typeof value === "string" && known.has(value) ? (value as T[number]) : fail(path, `one of ${ids.join(", ")}`);
}

export const isNull: Check<null> = (value, path = "$") => (value === null ? null : fail(path, "null"));

export function nullable<T>(check: Check<T>): Check<T | null> {
  return (value, path = "$") => (value === null || value === undefined ? null : check(value, path));
}

export function array<T>(check: Check<T>): Check<T[]> {
  return (value, path = "$") => {
    if (!Array.isArray(value)) fail(path, "an array");
    const out: T[] = [];
    let index = 0;
    try {
      for (; index < value.length; index++) out.push(check(value[index], ""));
    } catch (error) {
      failedWithin(error, `${path}[${index}]`);
    }
    return out;
  };
}

type Shape = Record<string, Check<unknown>>;
type Required<S extends Shape> = { [K in keyof S]: Checked<S[K]> };
type Optional<S extends Shape> = { [K in keyof S]?: Checked<S[K]> };

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// An object with every member of `required` and, when present and not null,
// the members of `optional`. The members are listed once, when the check is
// made: a reply of thousands of records runs it thousands of times.
export function object<R extends Shape, O extends Shape = Record<never, never>>(
  required: R,
  optional?: O,
): Check<Required<R> & Optional<O>> {
  const requiredNames = Object.keys(required);
  const requiredChecks = Object.values(required);
  const optionalNames = Object.keys(optional ?? {});
  const optionalChecks = Object.values(optional ?? {});
  return (value, path = "$") => {
    if (!isRecord(value)) fail(path, "an object");
    const out: Record<string, unknown> = {};
    let at = "";
    try {
      for (let i = 0; i < requiredNames.length; i++) {
        const name = (at = requiredNames[i]!);
        if (!Object.hasOwn(value, name)) fail("", "a member");
        out[name] = requiredChecks[i]!(value[name], "");
      }
      for (let i = 0; i < optionalNames.length; i++) {
        const name = (at = optionalNames[i]!);
        const member = value[name];
        if (member !== undefined && member !== null) out[name] = optionalChecks[i]!(member, "");
      }
    } catch (error) {
      failedWithin(error, `${path}.${at}`);
    }
    return out as Required<R> & Optional<O>;
  };
}

// A record told apart by its `tag` member; each case's own check reads the
// rest. The result is the union of the cases, each with its tag.
export function tagged<const Tag extends string, C extends Record<string, Check<object>>>(
  tag: Tag,
  cases: C,
): Check<{ [K in keyof C & string]: Checked<C[K]> & { [P in Tag]: K } }[keyof C & string]> {
  const names = Object.keys(cases);
  const which = oneOf(names);
  return ((value: unknown, path = "$") => {
    if (!isRecord(value)) fail(path, "an object");
    const name = which(value[tag], `${path}.${tag}`);
    return { ...(cases[name]!(value, path) as object), [tag]: name };
  }) as Check<{ [K in keyof C & string]: Checked<C[K]> & { [P in Tag]: K } }[keyof C & string]>;
}

type AdjacentCase<Tag extends string, Content extends string, K extends string, V> = { [P in Tag]: K } & (V extends Check<
  infer T
>
  ? { [P in Content]: T }
  : unknown);

// {tag: name, content: value}: each case checks the content, or takes none
// (null).
export function adjacent<
  const Tag extends string,
  const Content extends string,
  C extends Record<string, Check<unknown> | null>,
>(
  tag: Tag,
  content: Content,
  cases: C,
): Check<{ [K in keyof C & string]: AdjacentCase<Tag, Content, K, C[K]> }[keyof C & string]> {
  const which = oneOf(Object.keys(cases));
  return ((value: unknown, path = "$") => {
    if (!isRecord(value)) fail(path, "an object");
    const name = which(value[tag], `${path}.${tag}`);
    const check = cases[name];
    if (check === null || check === undefined) return { [tag]: name };
    return { [tag]: name, [content]: check(value[content], `${path}.${content}`) };
  }) as Check<{ [K in keyof C & string]: AdjacentCase<Tag, Content, K, C[K]> }[keyof C & string]>;
}

// A value the first fitting check takes (an untagged choice, say a boolean
// or a string).
export function anyOf<C extends Check<unknown>[]>(...checks: C): Check<Checked<C[number]>> {
  return (value, path = "$") => {
    for (const check of checks) {
      try {
        return check(value, path) as Checked<C[number]>;
      } catch (error) {
        if (!(error instanceof ReplyShapeError)) throw error;
      }
    }
    return fail(path, `one of ${checks.length} forms`);
  };
}

// Anything: a reply the core does not describe.
export const unknown: Check<unknown> = (value) => value;

// A check named before it is defined (a record that holds itself).
export function lazy<T>(check: () => Check<T>): Check<T> {
  return (value, path = "$") => check()(value, path);
}
