import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";

import { FakeBridge, commandError } from "../../test/fake_bridge";
import { CommandClient } from "../bridge/command_client";
import { FailureLine } from "../chat/FailureLine";
import { RoutinesList } from "../routines/RoutinesList";
import { offerSignIn } from "../shell/sign_in_action";

afterEach(() => offerSignIn(null));

function signedOut(begin: () => unknown = () => ({})) {
  const bridge = new FakeBridge({
    list_routines: () => commandError("auth_required", "Sign in to continue."),
    auth_begin_sign_in: begin,
  });
  const client = new CommandClient(bridge);
  offerSignIn(() => client.call("auth_begin_sign_in"));
  return { bridge, client };
}

describe("a refusal that asks for a sign-in", () => {
  it("offers Sign in beside the sentence, which starts the browser sign-in", async () => {
    const { bridge, client } = signedOut();
    render(<RoutinesList client={client} agents={[]} workspaces={[]} onOpenChat={() => {}} />);
    const line = await screen.findByRole("alert");
    expect(line.textContent).toContain("Sign in to continue.");
    fireEvent.click(screen.getByRole("button", { name: "Sign in" }));
    await waitFor(() => expect(bridge.callsOf("auth_begin_sign_in")).toHaveLength(1));
  });

  it.each([
    ["an Agent's refusal", { kind: "error", code: "auth_required", message: "Sign in to continue." }, true],
    ["the provider accounts' sentence", { kind: "error", code: "sentence", message: "Sign in to Velmora before managing Claude accounts." }, true],
    ["another refusal", { kind: "error", code: "invalid_request", message: "The request could not be read." }, false],
    ["an unavailable command", { kind: "unavailable", message: "This is not available in this build of Velmora." }, false],
  ] as const)("shows Sign in for %s: %s", (_, failure, offered) => {
    signedOut();
    render(<FailureLine failure={failure} />);
    expect(screen.queryByRole("button", { name: "Sign in" }) !== null).toBe(offered);
  });

  it("says why when the sign-in cannot start", async () => {
    signedOut(() => commandError("sign_in_unavailable", "Velmora could not start sign-in."));
    render(<FailureLine failure={{ kind: "error", code: "auth_required", message: "Sign in to continue." }} />);
    fireEvent.click(screen.getByRole("button", { name: "Sign in" }));
    expect(await screen.findByText(/Velmora could not start sign-in\./)).toBeTruthy();
  });
});
