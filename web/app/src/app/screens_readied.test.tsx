import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";

import { FakeAgents } from "../../test/fake_agents";
import { firstScreen } from "../../test/first_screen";
import { FakeTickets } from "../../test/fake_tickets";
import { CommandClient } from "../bridge/command_client";
import { defaultPreferences } from "../shell/preferences";

const kRoutines = {
  schemaVersion: 1,
  routines: [],
  agentRevisions: [],
  runNowAvailability: { available: true, reason: "" },
};

// The screens whose code is readied and warmed soon after the window starts:
// where the window starts instead and what it shows there, the rail item,
// the outline's holder, the screen's first read and what it then shows.
//
// A case ends with its window's warm-ups still under way, and they go on
// in the page after it: one of them laying its outline out there would pass
// for the next window's. Each window shows its first screen before the case
// goes on, so that screen lays no outline out later, and the board's comes
// second: the Routines' outline is laid out even where that screen was
// drawn, so it is awaited in the first case, not left for the next.
const kScreens = [
  {
    name: "Routines",
    start: "/tickets",
    first: "Task 1",
    outline: ".vz-routines-warmup",
    read: "list_routines",
    page: ".vz-routines-page",
    shown: "No routines yet.",
  },
  {
    name: "Tickets",
    start: "/routines",
    first: "No routines yet.",
    outline: ".vz-board-warmup",
    read: "ticket_snapshot",
    page: ".vz-board-page",
    shown: "Task 1",
  },
];

// A window loaded afresh (its screens are readied once per page), watched
// from before it starts so a quick outline is not missed.
async function showWindow(outlineOf: string) {
  vi.resetModules();
  let outline = false;
  const watch = new MutationObserver(() => {
    if (document.querySelector(outlineOf)) outline = true;
  });
  watch.observe(document.body, { subtree: true, childList: true });
  const { App } = await import("./App");
  const tickets = new FakeTickets();
  tickets.add();
  const board = tickets.bridge();
  // Whether the board's screen was drawn when each board read went out.
  const drawnAtRead: boolean[] = [];
  const read = board.handlerOf("ticket_snapshot");
  const bridge = new FakeAgents().bridge({
    ticket_snapshot: (args) => {
      drawnAtRead.push(document.querySelector(".vz-board-page") !== null);
      return read(args);
    },
    task_execution_snapshot: board.handlerOf("task_execution_snapshot"),
    bootstrap: () => firstScreen(),
    save_shell_state: () => null,
    "plugin:window|is_maximized": () => false,
    list_routines: () => kRoutines,
  });
  render(<App client={new CommandClient(bridge)} fallback={defaultPreferences} />);
  return {
    bridge,
    drawnAtRead,
    // The outline has come and gone: the screen's code is in and warm.
    async warmed() {
      await waitFor(() => expect(outline && !document.querySelector(outlineOf)).toBe(true), {
        timeout: 30000,
      });
      watch.disconnect();
    },
  };
}

beforeEach(() => {
  document.documentElement.dataset.launch = "routine";
});

describe("a screen readied while another screen shows", () => {
  it.each(kScreens)("$name: asks for its contents with the click and shows them, the outline gone", async (readied) => {
    history.replaceState(null, "", readied.start);
    const window = await showWindow(readied.outline);
    await screen.findByRole("button", { name: readied.name });
    await screen.findByText(readied.first);
    await window.warmed();
    const reads = window.bridge.callsOf(readied.read).length;
    act(() => {
      fireEvent.click(within(screen.getByRole("list", { name: "Destinations" })).getByRole("button", { name: readied.name }));
    });
    // The screen mounted with the click rather than a moment later.
    expect(window.bridge.callsOf(readied.read)).toHaveLength(reads + 1);
    expect(await screen.findByText(readied.shown)).toBeTruthy();
    expect(document.querySelectorAll(readied.page)).toHaveLength(1);
    expect(document.querySelector(readied.outline)).toBeNull();
  });

  it("Tickets: the board is asked for before its screen is drawn, and read once", async () => {
    history.replaceState(null, "", "/routines");
    const window = await showWindow(".vz-board-warmup");
    await screen.findByText("No routines yet.");
    await window.warmed();
    const destinations = () => within(screen.getByRole("list", { name: "Destinations" }));
    fireEvent.click(destinations().getByRole("button", { name: "Tickets" }));
    expect(await screen.findByText("Task 1")).toBeTruthy();
    expect(window.drawnAtRead).toEqual([false]);
    // A second visit asks before the screen is drawn again, too.
    fireEvent.click(destinations().getByRole("button", { name: "Routines" }));
    await screen.findByText("No routines yet.");
    fireEvent.click(destinations().getByRole("button", { name: "Tickets" }));
    expect(await screen.findByText("Task 1")).toBeTruthy();
    expect(window.drawnAtRead).toEqual([false, false]);
  });
});
