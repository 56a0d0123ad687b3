// Puts `text` in place of the field's selection (at the end when there is
// no field) and answers the new value with the caret after the text.
export function insertAtCursor(field: HTMLTextAreaElement | HTMLInputElement | null, value: string, text: string) {
  const start = field?.selectionStart ?? value.length;
  const end = field?.selectionEnd ?? start;
  const caret = start + text.length;
  return { value: value.slice(0, start) + text + value.slice(end), caret };
}
