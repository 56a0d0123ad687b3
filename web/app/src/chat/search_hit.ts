// The item of an opened chat that a transcript search hit came from, as the
// search found it: the newest user or assistant item whose text, lower-cased,
// holds any word of the query (the query trimmed, lower-cased and split at
// white space).

interface SearchedItem {
  kind: string;
  text: string;
}

export function searchHitIndex(items: readonly SearchedItem[], query: string): number | null {
  const terms = query.trim().toLowerCase().split(/\s+/).filter((term) => term !== "");
  if (terms.length === 0) return null;
  for (let index = items.length - 1; index >= 0; index--) {
    const item = items[index]!;
    if (item.kind !== "user" && item.kind !== "assistant") continue;
    const text = item.text.toLowerCase();
    if (terms.some((term) => text.includes(term))) return index;
  }
  return null;
}
