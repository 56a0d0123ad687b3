// Create with AI rendered over a fake bridge, as its tests show it; answers
// the ids of the Agents it reports created.

import { render } from "@testing-library/react";

import { agentsApi } from "../src/agents/agents_api";
import { CreateWithAi } from "../src/agents/CreateWithAi";
import { CommandClient } from "../src/bridge/command_client";
import { ChatEngines } from "../src/chat/chat_engines";
import type { FakeBridge } from "./fake_bridge";

export function showCreateWithAi(bridge: FakeBridge): string[] {
  const created: string[] = [];
  render(
    <ChatEngines.Provider value={null}>
      <CreateWithAi api={agentsApi(new CommandClient(bridge))} onCreated={(id) => created.push(id)} />
    </ChatEngines.Provider>,
  );
  return created;
}
