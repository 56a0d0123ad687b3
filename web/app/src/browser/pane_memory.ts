// The address each browser pane shows, kept in the window's local storage
// by the pane's descriptor. The stored layout names only the pane; its page
// is the window's to remember, so that a reload of the window (a new
// document, whose surfaces the core has dropped) opens the same pages again.
// An address is kept only once the builder confirmed it.

import { newId } from "../shared/ids";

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

// The browser pane open beside a chat: its pane and descriptor, kept by the
// chat's thread so that it opens again with the chat.
export interface ChatBrowser {
  paneId: string;
  descriptorId: string;
}

const kChatPrefix = "vz.chat-browser.";

export function chatBrowserOf(threadId: string): ChatBrowser | null {
  try {
    const stored = JSON.parse(localStorage.getItem(kChatPrefix + threadId) ?? "null") as Partial<ChatBrowser> | null;
    if (typeof stored?.paneId !== "string" || typeof stored.descriptorId !== "string") return null;
    return { paneId: stored.paneId, descriptorId: stored.descriptorId };
  } catch {
    return null;
  }
}

export function openChatBrowser(threadId: string): ChatBrowser {
  const browser = { paneId: newId(), descriptorId: newId() };
  try {
    localStorage.setItem(kChatPrefix + threadId, JSON.stringify(browser));
  } catch {
    // It stays open until the window reloads.
  }
  return browser;
}

export function closeChatBrowser(threadId: string) {
  const browser = chatBrowserOf(threadId);
  if (browser !== null) forgetBrowserPane(browser.descriptorId);
  try {
    localStorage.removeItem(kChatPrefix + threadId);
  } catch {
    // Nothing kept.
  }
}
