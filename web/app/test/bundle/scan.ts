// What the built bundle must not hold: the page's policy forbids inline
// scripts, eval and WebAssembly, and an inline style block would only work
// by weakening it.

export interface Finding {
  file: string;
  what: string;
}

const scriptPatterns: [RegExp, string][] = [
  [/(^|[^\w$.])eval\s*\(/, "eval"],
  [/(^|[^\w$])Function\s*\(/, "the Function constructor"],
  [/\bnew\s+Function\b/, "the Function constructor"],
  [/[=,(:]\s*Function\s*[;,)]/, "the Function constructor taken as a value"],
  [/\bWebAssembly\b/, "WebAssembly"],
  [/\bset(?:Timeout|Interval)\s*\(\s*["'`]/, "a timer given code as text"],
];

export function scanScript(file: string, code: string): Finding[] {
  const found = new Set(scriptPatterns.filter(([pattern]) => pattern.test(code)).map(([, what]) => what));
  return [...found].map((what) => ({ file, what }));
}

export function scanHtml(file: string, html: string): Finding[] {
  const findings: Finding[] = [];
  for (const match of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi)) {
    if (!/\bsrc\s*=/i.test(match[1]) || match[2].trim() !== "") findings.push({ file, what: "an inline script" });
  }
  if (/<style\b/i.test(html)) findings.push({ file, what: "an inline style block" });
  if (/<[^>]+\son[a-z]+\s*=/i.test(html)) findings.push({ file, what: "an inline event handler" });
  if (/\bjavascript:/i.test(html)) findings.push({ file, what: "a javascript: URL" });
  return findings;
}

export function scanFile(file: string, text: string): Finding[] {
  if (file.endsWith(".wasm")) return [{ file, what: "WebAssembly" }];
  if (file.endsWith(".html")) return scanHtml(file, text);
  if (file.endsWith(".js") || file.endsWith(".mjs")) return scanScript(file, text);
  return [];
}

// The command names a script holds as quoted literals: any of `catalog`, and
// any shell command ("plugin:<plugin>|<command>").
export function commandNamesIn(code: string, catalog: Iterable<string>): Set<string> {
  const names = new Set<string>();
  for (const match of code.matchAll(/(["'`])(plugin:[\w-]+\|[\w-]+)\1/g)) names.add(match[2]);
  for (const name of catalog) {
    if (new RegExp(`(["'\`])${name}\\1`).test(code)) names.add(name);
  }
  return names;
}
