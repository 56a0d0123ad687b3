import { describe, expect, it } from "vitest";

import { type Screen, pathOf, routeOfScreen, screenOf, screenOfRoute } from "./routes";

describe("routes", () => {
  const screens: Screen[] = [
    { kind: "work", mode: "agent" },
    { kind: "work", mode: "code" },
    { kind: "work", mode: "chat" },
    { kind: "workspace", workspaceId: "0190c4f2-5a3b-7c1d-8e9f-000000000001" },
    { kind: "destination", destination: "tickets" },
    { kind: "destination", destination: "skills" },
    { kind: "settings" },
  ];

  it.each(screens)("reads back the path of %o", (screen) => {
    expect(screenOf(pathOf(screen))).toEqual(screen);
    expect(screenOf(`${pathOf(screen)}/`)).toEqual(screen);
  });

  it.each(["/", "", "/index.html", "/agents/123", "/Settings", "/code/%E0%A4%A"])("names no screen with %s", (path) => {
    expect(screenOf(path)).toBeNull();
  });

  it("keeps the stored route and work mode apart", () => {
    expect(routeOfScreen({ kind: "work", mode: "code" }, { kind: "agent" })).toEqual({ kind: "workspace" });
    expect(routeOfScreen({ kind: "settings" }, { kind: "chat" })).toEqual({ kind: "chat" });
    expect(screenOfRoute({ kind: "destination", destination: "plugins" }, "chat")).toEqual({
      kind: "destination",
      destination: "plugins",
    });
    expect(screenOfRoute({ kind: "workspace" }, "code")).toEqual({ kind: "work", mode: "code" });
    expect(screenOfRoute({ kind: "workspace" }, "code", "w-1")).toEqual({ kind: "workspace", workspaceId: "w-1" });
    expect(routeOfScreen({ kind: "workspace", workspaceId: "w-1" }, { kind: "agent" })).toEqual({ kind: "workspace" });
  });
});
