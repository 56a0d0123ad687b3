// An element on the page that nobody sees or reaches: a screen's warm-up lays
// its outline out there, ahead of the screen's first visit. Its class places
// it out of sight.
export function hiddenHolder(className: string): HTMLDivElement {
  const holder = document.createElement("div");
  holder.className = className;
  holder.setAttribute("aria-hidden", "true");
  holder.inert = true;
  document.body.appendChild(holder);
  return holder;
}
