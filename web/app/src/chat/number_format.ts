// A chat's usage line in the user's locale (shared/number_format.ts).

import { defaultLocales, formatCount, numberFormat } from "../shared/number_format";
import type { ChatUsage } from "./chat_types";

export { formatCount, userLocales } from "../shared/number_format";

// "1,234 in · 56 out · $0.0123" in the user's locale, or null before any use.
export function usageLine(usage: ChatUsage | null, locales: readonly string[] = defaultLocales()): string | null {
  if (usage === null || (usage.inputTokens <= 0 && usage.outputTokens <= 0)) return null;
  const parts = [`${formatCount(usage.inputTokens, locales)} in`, `${formatCount(usage.outputTokens, locales)} out`];
  if (usage.costUsd > 0) parts.push(numberFormat(locales, "dollars").format(usage.costUsd));
  return parts.join(" · ");
}
