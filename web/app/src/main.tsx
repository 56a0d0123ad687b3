// Entry of the front end: mounts the application over the boot frame in
// #root, then lets go of the boot frame's inline canvas once our own
// stylesheet has painted.

import { StrictMode } from "react";
import { createRoot } from "react-dom/client";

import { App } from "./app/App";
import { CommandClient } from "./bridge/command_client";
import { preferencesFromBootFrame } from "./shell/boot_frame";
import { releasePreseedBackground } from "./theme/apply";
import "./theme/palettes.css";
import "./styles/app.css";
import "./styles/workspace.css";

const root = document.getElementById("root");
if (root !== null) {
  createRoot(root).render(
    <StrictMode>
      <App client={new CommandClient()} fallback={preferencesFromBootFrame()} />
    </StrictMode>,
  );
  requestAnimationFrame(() => requestAnimationFrame(() => releasePreseedBackground()));
}
