// The window's own title bar: the window has no native one. Pressing on its
// empty parts drags the window and a double click maximizes it (the shell's
// page script does both for [data-vz-drag-region]); its buttons are the
// window controls.

import { type ReactNode, useEffect, useState } from "react";

import type { CommandClient } from "../bridge/command_client";
import { boolean } from "../bridge/check";
import { nullReply } from "../shell/preferences";

interface Props {
  client: CommandClient;
  title: string;
  onSettings(): void;
  // Shown beside the window controls (the plan-usage meter).
  children?: ReactNode;
}

export function TitleBar({ client, title, onSettings, children }: Props) {
  const maximized = useMaximized(client);
  const act = (command: "plugin:window|minimize" | "plugin:window|toggle_maximize" | "plugin:window|close") =>
    void client.shell(command, nullReply);
  return (
    <header className="vz-titlebar" data-vz-drag-region="deep">
      <img className="vz-titlebar-mark" src="/assets/velmora-symbol.png" alt="" width={16} height={16} />
      <span className="vz-titlebar-title">Velmora</span>
      <span className="vz-titlebar-screen">{title}</span>
      <div className="vz-titlebar-controls">
        {children}
        <button type="button" className="vz-icon-button" aria-label="Settings" title="Settings (Ctrl+,)" onClick={onSettings}>
          <svg viewBox="0 0 16 16" aria-hidden="true">
            <circle cx="8" cy="8" r="2.2" />
            <path d="M8 1.5v2M8 12.5v2M1.5 8h2M12.5 8h2M3.4 3.4l1.4 1.4M11.2 11.2l1.4 1.4M3.4 12.6l1.4-1.4M11.2 4.8l1.4-1.4" />
          </svg>
        </button>
        <button type="button" className="vz-window-button" aria-label="Minimize" onClick={() => act("plugin:window|minimize")}>
          <svg viewBox="0 0 16 16" aria-hidden="true">
            <path d="M3.5 8.5h9" />
          </svg>
        </button>
        <button
          type="button"
          className="vz-window-button"
          aria-label={maximized ? "Restore" : "Maximize"}
          onClick={() => act("plugin:window|toggle_maximize")}
        >
          <svg viewBox="0 0 16 16" aria-hidden="true">
            {maximized ? <path d="M5.5 3.5h7v7M3.5 5.5h7v7h-7z" /> : <path d="M3.5 3.5h9v9h-9z" />}
          </svg>
        </button>
        <button
          type="button"
          className="vz-window-button vz-window-close"
          aria-label="Close"
          onClick={() => act("plugin:window|close")}
        >
          <svg viewBox="0 0 16 16" aria-hidden="true">
            <path d="M4 4l8 8M12 4l-8 8" />
          </svg>
        </button>
      </div>
    </header>
  );
}

// How long after a resize the window's state is asked again: the window
// manager reports the new size before it reports the maximized state.
const kSettleMs = 300;

// Whether the window is maximized, asked again whenever its size changes.
function useMaximized(client: CommandClient): boolean {
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    let current = true;
    let settle: ReturnType<typeof setTimeout> | undefined;
    const ask = () =>
      void client.shell("plugin:window|is_maximized", boolean).then((outcome) => {
        if (current && outcome.ok) setMaximized(outcome.value);
      });
    const onResize = () => {
      ask();
      clearTimeout(settle);
      settle = setTimeout(ask, kSettleMs);
    };
    ask();
    window.addEventListener("resize", onResize);
    return () => {
      current = false;
      clearTimeout(settle);
      window.removeEventListener("resize", onResize);
    };
  }, [client]);
  return maximized;
}
