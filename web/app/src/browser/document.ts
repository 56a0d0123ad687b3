// The browser document token of this page: the core names the document the
// main web view shows with it (the bootstrap reply carries it) and refuses
// browser surface requests that carry another. A reload of the window is a
// new document with a new token, and the panes create their surfaces again.

let token: string | null = null;

export function setBrowserDocumentToken(value: string) {
  token = value;
}

export function browserDocumentToken(): string | null {
  return token;
}
