// The main window's application: the launch, then the frame around the
// screens once the first screen has loaded. On a routine launch the page
// loads the first screen before it mounts (main.tsx), so the static first
// screen of the boot frame stays until this frame replaces it.

import { useEffect, useState } from "react";

import type { CommandClient } from "../bridge/command_client";
import type { ShellPreferences } from "../shell/preferences";
import { launchIsRoutine, rememberIntroPlayed } from "../theme/apply";
import { Frame } from "./Frame";
import { type FirstScreen, loadFirstScreen } from "./first_screen";
import { Launch, prefersReducedMotion } from "./Launch";
import { answerQuitAnnouncements } from "./quit";

interface Props {
  client: CommandClient;
  // What the window shows when the stored preferences cannot be loaded.
  fallback: ShellPreferences;
  // The first screen, when it was loaded before the page mounted.
  loaded?: FirstScreen | null;
}

export function App({ client, fallback, loaded = null }: Props) {
  const [first, setFirst] = useState<FirstScreen | null>(loaded);
  const [introDone, setIntroDone] = useState(() => launchIsRoutine() || prefersReducedMotion());

  useEffect(() => {
    if (loaded !== null) return;
    let current = true;
    void loadFirstScreen(client, fallback).then((loaded) => {
      if (current) setFirst(loaded);
    });
    return () => {
      current = false;
    };
  }, [client, fallback, loaded]);

  useEffect(() => {
    if (introDone) rememberIntroPlayed();
  }, [introDone]);

  useEffect(() => {
    const stop = answerQuitAnnouncements(client);
    return () => {
      void stop.then((end) => end());
    };
  }, [client]);

  if (first === null || !introDone) {
    return <Launch intro={!introDone} onIntroEnd={() => setIntroDone(true)} />;
  }
  return <Frame client={client} first={first} />;
}

