// The plugins the core knows, in catalog order, with the text the screens
// show for each: the core's list answers ids and states only. The names and
// summaries are the core catalog's own, held to it through
// tests/fixtures/plugins/plugin_catalog.json.

export interface PluginInfo {
  readonly id: string;
  readonly name: string;
  readonly summary: string;
  // Connected on this machine, without a key or a sign-in in the browser.
  readonly local?: boolean;
}

export const kPlugins: readonly PluginInfo[] = [
  { id: "x", name: "X", summary: "Post, reply, and read your timeline." },
  { id: "diruru", name: "Diruru", summary: "Find leads and enrich contacts mid-task." },
  { id: "vidiq", name: "vidIQ", summary: "Research keywords and read your channel stats." },
  { id: "higgsfield", name: "Higgsfield", summary: "Generate images and videos with your Higgsfield credits." },
  { id: "fal", name: "fal", summary: "Generate images and videos with your fal.ai key." },
  { id: "youtube", name: "YouTube", summary: "Read and manage the connected channel." },
  { id: "github", name: "GitHub", summary: "Read repos, issues, and pull requests with a GitHub PAT." },
  { id: "linear", name: "Linear", summary: "Find, create, and update issues, projects, and comments." },
  { id: "stripe", name: "Stripe", summary: "Read customers, invoices, and the catalog. Charges and refunds stay blocked." },
  { id: "revenuecat", name: "RevenueCat", summary: "Read subscribers, offerings, and charts. Promotional grants stay blocked." },
  { id: "cloudflare", name: "Cloudflare", summary: "Manage Workers, DNS, R2, and D1 on your account." },
  { id: "gmail", name: "Gmail", summary: "Read and send mail on the connected Google account." },
  { id: "supabase", name: "Supabase", summary: "Inspect and change the builder's Supabase projects." },
  { id: "vercel", name: "Vercel", summary: "Manage projects, deployments, and domains." },
  { id: "shopify", name: "Shopify", summary: "Manage products, orders, and inventory." },
  { id: "slack", name: "Slack", summary: "Read channels and post with builder approval." },
  { id: "notion", name: "Notion", summary: "Search, read, and update pages in your Notion workspace." },
  { id: "sentry", name: "Sentry", summary: "Search errors, issues, and traces on the connected Sentry org." },
  { id: "resend", name: "Resend", summary: "Send transactional email and read logs on the connected Resend account." },
  { id: "metaads", name: "Meta Ads", summary: "Read Meta campaigns. Going live needs approval." },
  { id: "googleads", name: "Google Ads", summary: "Read Google Ads campaigns. Going live needs approval." },
  { id: "ryze", name: "Ryze AI", summary: "Read ad performance and manage Google, Meta, and LinkedIn campaigns." },
  { id: "blender", name: "Blender", summary: "Inspect the open .blend and run bpy in the live session.", local: true },
  { id: "unreal", name: "Unreal Engine", summary: "Drive the running Unreal Editor through official MCP.", local: true },
  { id: "unity", name: "Unity", summary: "Inspect scenes and edit the live Unity project.", local: true },
  { id: "quickbooks", name: "QuickBooks", summary: "Read the connected company's books. Creating, paying, and deleting stay blocked." },
  { id: "posthog", name: "PostHog", summary: "PostHog" },
  { id: "zernio", name: "Zernio", summary: "Zernio" },
  { id: "paddle", name: "Paddle", summary: "Paddle" },
];

const kById = new Map(kPlugins.map((plugin) => [plugin.id, plugin]));

export function pluginInfo(id: string): PluginInfo {
  return kById.get(id) ?? { id, name: id, summary: "" };
}

// Why a plugin cannot be connected here.
export function unavailableReason(id: string): string {
  return id === "unity"
    ? "Unity needs its relay program installed on this computer."
    : "This plugin cannot be connected on Linux yet.";
}
