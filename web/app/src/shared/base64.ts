// Base64 for the bytes the core's replies and requests carry.

// Bytes to standard Base64.
export function encodeBase64(bytes: Uint8Array): string {
  let binary = "";
  const kChunk = 0x8000;
  for (let i = 0; i < bytes.length; i += kChunk) binary += String.fromCharCode(...bytes.subarray(i, i + kChunk));
  return btoa(binary);
}

// Standard Base64 to bytes; the engine's own decoder where it has one (it is
// several times faster on a busy terminal's output).
const nativeDecode = (Uint8Array as unknown as { fromBase64?: (text: string) => Uint8Array }).fromBase64;

export function decodeBase64(text: string): Uint8Array {
  if (nativeDecode !== undefined) return nativeDecode(text);
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}
