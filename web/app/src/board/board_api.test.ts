import { afterEach, describe, expect, it, vi } from "vitest";

import { FakeTickets } from "../../test/fake_tickets";
import { CommandClient } from "../bridge/command_client";
import { boardApi, readBoardEarly } from "./board_api";

afterEach(() => {
  vi.restoreAllMocks();
});

// The screen's first read takes the read begun with the click only while
// that read is fresh: an older one may predate a change of the board.
describe("the board read with the click", () => {
  it.each([
    { name: "a fresh read is taken", after: 200, reads: 1 },
    { name: "a read a second old is left and the board read again", after: 1_000, reads: 2 },
  ])("$name", async ({ after, reads }) => {
    const tickets = new FakeTickets();
    tickets.add();
    const bridge = tickets.bridge();
    const client = new CommandClient(bridge);
    const now = vi.spyOn(performance, "now").mockReturnValue(5_000);
    readBoardEarly(client);
    now.mockReturnValue(5_000 + after);
    const first = await boardApi(client).firstBoard();
    expect(first.ok).toBe(true);
    expect(bridge.callsOf("ticket_snapshot")).toHaveLength(reads);
    // Taken or not, it is gone: the next first read asks afresh.
    await boardApi(client).firstBoard();
    expect(bridge.callsOf("ticket_snapshot")).toHaveLength(reads + 1);
  });
});
