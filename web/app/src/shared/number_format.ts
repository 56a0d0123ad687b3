// Numbers as the user's locale writes them. The web view's own default can
// be a locale without digit grouping (the POSIX one, under LANG=C), which is
// no one's way of writing numbers, so the page asks for the user's languages.

export function userLocales(languages: readonly string[] = typeof navigator === "undefined" ? [] : (navigator.languages ?? [])): string[] {
  const usable = languages.filter((tag) => !/posix/i.test(tag) && supported(tag));
  return usable.length > 0 ? usable : ["en-US"];
}

// A tag that is no language tag at all ("C", say) is refused, not thrown.
function supported(tag: string): boolean {
  try {
    return Intl.NumberFormat.supportedLocalesOf(tag).length > 0;
  } catch {
    return false;
  }
}

let shownLocales: string[] | null = null;
export function defaultLocales(): string[] {
  return (shownLocales ??= userLocales());
}

// Formats are made once per locale list and kind: a header renders with
// every piece of a reply.
const formats = new Map<string, Intl.NumberFormat>();
export function numberFormat(locales: readonly string[], kind: "count" | "dollars"): Intl.NumberFormat {
  const key = `${kind} ${locales.join(",")}`;
  let format = formats.get(key);
  if (format === undefined) {
    const options: Intl.NumberFormatOptions =
      kind === "dollars" ? { style: "currency", currency: "USD", maximumFractionDigits: 4 } : {};
    format = new Intl.NumberFormat([...locales], options);
    formats.set(key, format);
  }
  return format;
}

export function formatCount(value: number, locales: readonly string[] = defaultLocales()): string {
  return numberFormat(locales, "count").format(value);
}
