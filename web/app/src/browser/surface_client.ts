// One browser pane's calls to the core's browser surface commands. The pane
// owns at most one surface: the client keeps its owner (workspace, pane,
// descriptor and, beside a chat, the thread) and, once created, the
// surface's id, and puts the document token and schema version on every
// request.

import type { ReplyOf, RequestOf } from "@vz/commands";

import type { CommandClient } from "../bridge/command_client";
import type { Outcome } from "../bridge/failure";
import { browserDocumentToken } from "./document";

export const kBrowserSchemaVersion = 1;
// The longest a read waits for a newer revision.
export const kReadWaitMs = 1000;

export type SurfaceView = ReplyOf<"read_browser_surface">;
export type Bounds = RequestOf<"update_browser_surface_presentation">["request"]["bounds"];
export type BrowserAction = RequestOf<"control_browser_surface">["request"]["action"];

export interface SurfaceOwner {
  threadId?: string;
  workspaceId: string;
  paneId: string;
  descriptorId: string;
}

// What a request carries when this page never learned its token: the core
// refuses it as a stale document.
const kNoToken = "00000000-0000-0000-0000-000000000000";

export class SurfaceClient {
  surfaceId: string | null = null;

  constructor(
    private readonly client: CommandClient,
    readonly owner: SurfaceOwner,
  ) {}

  private common() {
    return { supportedSchemaVersion: kBrowserSchemaVersion, browserDocumentToken: browserDocumentToken() ?? kNoToken };
  }

  private target(surfaceId: string) {
    const { threadId, workspaceId, paneId, descriptorId } = this.owner;
    return { ...(threadId === undefined ? {} : { threadId }), workspaceId, paneId, descriptorId, surfaceId };
  }

  // Creates the pane's surface hidden; the builder has confirmed the page.
  async create(url: string, bounds: Bounds): Promise<Outcome<SurfaceView>> {
    const { threadId, ...owner } = this.owner;
    const request = { ...this.common(), ...(threadId === undefined ? {} : { threadId }), ...owner, url, bounds, visible: false, confirmedByBuilder: true };
    const outcome = await this.client.call("create_browser_surface", { request });
    if (outcome.ok) this.surfaceId = outcome.value.surfaceId;
    return outcome;
  }

  read(surfaceId: string, afterRevision: number | null): Promise<Outcome<SurfaceView>> {
    const wait = afterRevision === null ? {} : { afterRevision };
    const request = { ...this.common(), target: this.target(surfaceId), ...wait, waitMs: kReadWaitMs };
    return this.client.call("read_browser_surface", { request });
  }

  navigate(surfaceId: string, url: string): Promise<Outcome<SurfaceView>> {
    return this.client.call("navigate_browser_surface", { request: { ...this.common(), target: this.target(surfaceId), url } });
  }

  control(surfaceId: string, action: BrowserAction): Promise<Outcome<SurfaceView>> {
    return this.client.call("control_browser_surface", { request: { ...this.common(), target: this.target(surfaceId), action } });
  }

  present(surfaceId: string, bounds: Bounds, visible: boolean): Promise<Outcome<SurfaceView>> {
    const request = { ...this.common(), target: this.target(surfaceId), bounds, visible };
    return this.client.call("update_browser_surface_presentation", { request });
  }

  close(surfaceId: string): Promise<Outcome<ReplyOf<"close_browser_surface">>> {
    return this.client.call("close_browser_surface", { request: { ...this.common(), target: this.target(surfaceId) } });
  }
}
