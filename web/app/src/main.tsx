// Entry of the front end. On a routine launch the boot frame shows a static
// first screen (index.html); the page mounts over it only once that has been
// drawn and the first screen's state is loaded, so that it is replaced in
// place rather than by the launch's canvas. The first launch
// mounts at once for its intro. Then the boot frame's inline canvas goes
// once our own stylesheet has painted.

import { StrictMode } from "react";
import { createRoot } from "react-dom/client";

import { App } from "./app/App";
import { type FirstScreen, loadFirstScreen } from "./app/first_screen";
import { CommandClient } from "./bridge/command_client";
import { preferencesFromBootFrame } from "./shell/boot_frame";
import { sessionOf } from "./shell/session";
import { launchIsRoutine, releasePreseedBackground } from "./theme/apply";
import "./theme/palettes.css";
import "./styles/app.css";
import "./styles/workspace.css";

const root = document.getElementById("root");
if (root !== null) {
  const client = new CommandClient();
  // The session's start-up: the stored sign-in is restored and, once signed
  // in (always, working offline), the routines and the agents' mail run.
  // The window's session follows the restore from its answer on.
  void client.call("auth_bootstrap").then((outcome) => sessionOf(client).taking(outcome));
  const fallback = preferencesFromBootFrame();
  const mount = (loaded: FirstScreen | null) => {
    createRoot(root).render(
      <StrictMode>
        <App client={client} fallback={fallback} loaded={loaded} />
      </StrictMode>,
    );
    requestAnimationFrame(() => requestAnimationFrame(() => releasePreseedBackground()));
  };
  if (launchIsRoutine()) {
    // The frame takes the static first screen's place once that has been
    // drawn: the window's first frame is then the static screen alone, with
    // the few things it draws. A first screen that could not be loaded here
    // is loaded again by the application, which says what failed.
    const drawn = new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    const loaded = loadFirstScreen(client, fallback).catch(() => null);
    void Promise.all([loaded, drawn]).then(([first]) => mount(first));
  } else {
    mount(null);
  }
}
