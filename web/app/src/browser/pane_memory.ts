// The address each browser pane shows, kept in the window's local storage
// by the pane's descriptor. The stored layout names only the pane; its page
// is the window's to remember, so that a reload of the window (a new
// document, whose surfaces the core has dropped) opens the same pages again.
// An address is kept only once the builder confirmed it.

const kPrefix = "vz.browser-pane.";

export function rememberedAddress(descriptorId: string): string | null {
  try {
    return localStorage.getItem(kPrefix + descriptorId);
  } catch {
    return null;
  }
}

export function rememberAddress(descriptorId: string, url: string) {
  try {
    localStorage.setItem(kPrefix + descriptorId, url);
  } catch {
    // A full or refused storage only costs the reopen after a reload.
  }
}

// The pane was closed: its page is not reopened.
export function forgetBrowserPane(descriptorId: string) {
  try {
    localStorage.removeItem(kPrefix + descriptorId);
  } catch {
    // Nothing kept, nothing to forget.
  }
}

// An address without its query and fragment, as the core shows it.
export function displayForm(url: string): string {
  try {
    const parsed = new URL(url);
    parsed.search = "";
    parsed.hash = "";
    return parsed.href;
  } catch {
    return url;
  }
}
