// The actions of a row (or of a chat's header) behind one button. The
// button shows while the pointer is on the row or the keyboard is in it
// (chat.css); the menu opens with a click, Enter, Space or ArrowDown on it,
// and with the context-menu key, Shift+F10 or a right click on the row
// (`menuKeys`). Arrow keys, Home and End move through the menu; Escape and
// Tab close it, the focus back on the button.

import { type ComponentType, type KeyboardEvent, type RefObject, useEffect, useLayoutEffect, useRef, useState } from "react";

import { Ellipsis } from "lucide-react";

export interface MenuAction {
  label: string;
  icon?: ComponentType<{ "aria-hidden"?: boolean }>;
  disabled?: boolean;
  danger?: boolean;
  onSelect(): void;
}

interface Props {
  // Names the button and the menu ("Actions for …").
  label: string;
  actions: readonly MenuAction[];
  open: boolean;
  onOpenChange(open: boolean): void;
  className?: string;
}

// Opens the menu from the row itself: the context-menu key, Shift+F10 or a
// right click.
export function menuKeys(onOpen: () => void) {
  return {
    onContextMenu: (event: { preventDefault(): void }) => {
      event.preventDefault();
      onOpen();
    },
    onKeyDown: (event: KeyboardEvent) => {
      if (event.key === "ContextMenu" || (event.key === "F10" && event.shiftKey)) {
        event.preventDefault();
        onOpen();
      }
    },
  };
}

// Where the menu stands: under the button's right edge, or above it when
// the window has no room below.
function placement(button: HTMLElement, menu: HTMLElement): { top: number; left: number } {
  const box = button.getBoundingClientRect();
  const height = menu.offsetHeight;
  const width = menu.offsetWidth;
  const below = box.bottom + 2;
  const top = below + height > window.innerHeight && box.top - height - 2 >= 0 ? box.top - height - 2 : below;
  return { top, left: Math.max(4, Math.min(box.right - width, window.innerWidth - width - 4)) };
}

export function ActionMenu({ label, actions, open, onOpenChange, className }: Props) {
  const button = useRef<HTMLButtonElement | null>(null);
  const menu = useRef<HTMLUListElement | null>(null);

  const place = useMenuPlace(open, button, menu, onOpenChange);

  const close = () => {
    onOpenChange(false);
    button.current?.focus();
  };
  const move = (event: KeyboardEvent<HTMLUListElement>) => moveInMenu(event, menu.current, close, () => onOpenChange(false));

  return (
    <span className={className ? `vz-action-menu ${className}` : "vz-action-menu"} data-open={open ? "" : undefined}>
      <button
        ref={button}
        type="button"
        className="vz-action-menu-button"
        aria-label={label}
        title={label}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => onOpenChange(!open)}
        onKeyDown={(event) => {
          if (event.key === "ArrowDown" && !open) {
            event.preventDefault();
            onOpenChange(true);
          }
        }}
      >
        <Ellipsis aria-hidden />
      </button>
      {open ? (
        <ul
          ref={menu}
          className="vz-action-menu-list"
          role="menu"
          aria-label={label}
          onKeyDown={move}
          style={place ? { top: place.top, left: place.left } : { visibility: "hidden" }}
        >
          {actions.map((action) => menuItem(action, close))}
        </ul>
      ) : null}
    </span>
  );
}

type Place = { top: number; left: number };

// Placed once the open menu is laid out, its first item focused; a press
// outside the menu and its button closes it.
function useMenuPlace(
  open: boolean,
  button: RefObject<HTMLButtonElement | null>,
  menu: RefObject<HTMLUListElement | null>,
  onOpenChange: (open: boolean) => void,
): Place | null {
  const [place, setPlace] = useState<Place | null>(null);
  useLayoutEffect(() => {
    if (!open) {
      setPlace(null);
      return;
    }
    if (button.current && menu.current) setPlace(placement(button.current, menu.current));
    menu.current?.querySelector<HTMLElement>("[role=menuitem]:not(:disabled)")?.focus();
  }, [open]);

  useEffect(() => {
    if (!open) return;
    const away = (event: PointerEvent) => {
      const target = event.target as Node;
      if (!menu.current?.contains(target) && !button.current?.contains(target)) onOpenChange(false);
    };
    document.addEventListener("pointerdown", away, true);
    return () => document.removeEventListener("pointerdown", away, true);
  }, [open, onOpenChange]);
  return place;
}

// Arrow keys, Home and End move through the menu; Escape closes it with the
// focus back on the button, Tab closes it and goes on.
function moveInMenu(event: KeyboardEvent<HTMLUListElement>, menu: HTMLUListElement | null, close: () => void, leave: () => void) {
  const items = [...(menu?.querySelectorAll<HTMLElement>("[role=menuitem]:not(:disabled)") ?? [])];
  const at = items.indexOf(document.activeElement as HTMLElement);
  const next =
    event.key === "ArrowDown" ? (at + 1) % items.length
    : event.key === "ArrowUp" ? (at - 1 + items.length) % items.length
    : event.key === "Home" ? 0
    : event.key === "End" ? items.length - 1
    : null;
  if (next !== null) {
    event.preventDefault();
    items[next]?.focus();
  } else if (event.key === "Escape") {
    event.preventDefault();
    event.stopPropagation();
    close();
  } else if (event.key === "Tab") {
    leave();
  }
}

function menuItem(action: MenuAction, close: () => void) {
  const Icon = action.icon;
  return (
    <li key={action.label} role="none">
      <button
        type="button"
        role="menuitem"
        className={action.danger ? "vz-action-menu-item vz-danger" : "vz-action-menu-item"}
        disabled={action.disabled}
        onClick={() => {
          close();
          action.onSelect();
        }}
      >
        {Icon ? <Icon aria-hidden /> : null}
        {action.label}
      </button>
    </li>
  );
}
