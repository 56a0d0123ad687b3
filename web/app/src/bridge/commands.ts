// Generated from the command catalog and the descriptions of the records its
// commands read and write. Do not edit: build the target vz_write_commands_ts.
import * as c from "./check";

const ListAgentArrangementRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535)}, {});
const AgentAvatarChoice = c.object({"form": c.oneOf(["squircle", "circle", "blob", "drop", "hex", "shield"]), "swatch": c.integer(0, 255), "eyes": c.oneOf(["oval", "dot", "squint"])}, {});
const ArrangedAgentSummary = c.object({"id": c.string, "name": c.string, "engine": c.oneOf(["claude-code", "codex", "gemini", "open-code", "github-copilot", "cursor", "droid", "grok", "kimi", "aider", "amp", "antigravity", "deep-seek", "muse", "terminal"]), "purpose": c.string, "createdAtUnixMs": c.integer(-9007199254740991, 9007199254740991), "pinned": c.boolean, "order": c.integer(0, 4294967295)}, {"avatar": AgentAvatarChoice});
const SetAgentPinnedRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "agentId": c.string, "pinned": c.boolean}, {});
const MoveAgentRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "agentId": c.string, "toIndex": c.integer(0, 9007199254740991)}, {});
const CreateAgentRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "name": c.string, "engine": c.oneOf(["claude-code", "codex", "gemini", "open-code", "github-copilot", "cursor", "droid", "grok", "kimi", "aider", "amp", "antigravity", "deep-seek", "muse", "terminal"]), "purpose": c.string, "confirmedByBuilder": c.boolean}, {"avatar": AgentAvatarChoice});
const AgentSummary = c.object({"id": c.string, "name": c.string, "engine": c.oneOf(["claude-code", "codex", "gemini", "open-code", "github-copilot", "cursor", "droid", "grok", "kimi", "aider", "amp", "antigravity", "deep-seek", "muse", "terminal"]), "purpose": c.string, "createdAtUnixMs": c.integer(-9007199254740991, 9007199254740991)}, {"avatar": AgentAvatarChoice});
const ListAgentProfilesRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535)}, {});
const ChatProviderOptionSelection = c.object({"id": c.string, "value": c.anyOf(c.boolean, c.string)}, {});
const AgentProfileView = c.object({"id": c.string, "name": c.string, "engine": c.oneOf(["claude-code", "codex", "gemini", "open-code", "github-copilot", "cursor", "droid", "grok", "kimi", "aider", "amp", "antigravity", "deep-seek", "muse", "terminal"]), "brief": c.string, "createdAtUnixMs": c.integer(-9007199254740991, 9007199254740991), "defaultPlan": c.boolean, "defaultProviderOptions": c.array(ChatProviderOptionSelection), "placeDisplayNames": c.array(c.string), "disabledPluginIDs": c.array(c.string), "reflectionMode": c.oneOf(["ask", "auto", "off"]), "allowAgentScheduling": c.boolean, "allowAgentMessaging": c.boolean}, {"avatar": AgentAvatarChoice, "defaultMode": c.oneOf(["acceptEdits", "fullAccess", "readOnly"]), "defaultModel": c.string, "memoryBudget": c.integer(0, 9007199254740991)});
const LoadAgentProfileRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "agentId": c.string}, {});
const UpdateAgentProfileRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "agentId": c.string, "name": c.string, "engine": c.oneOf(["claude-code", "codex", "gemini", "open-code", "github-copilot", "cursor", "droid", "grok", "kimi", "aider", "amp", "antigravity", "deep-seek", "muse", "terminal"]), "brief": c.string, "defaultPlan": c.boolean, "defaultProviderOptions": c.array(ChatProviderOptionSelection), "reflectionMode": c.oneOf(["ask", "auto", "off"]), "allowAgentScheduling": c.boolean, "allowAgentMessaging": c.boolean, "confirmedByBuilder": c.boolean}, {"avatar": AgentAvatarChoice, "defaultMode": c.oneOf(["acceptEdits", "fullAccess", "readOnly"]), "defaultModel": c.string, "memoryBudget": c.integer(0, 9007199254740991), "disabledPluginIDs": c.array(c.string)});
const DeleteAgentProfileRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "agentId": c.string}, {});
const AgentDeletion = c.object({"schemaVersion": c.integer(0, 65535), "agentId": c.string, "deleted": c.boolean, "cleanupPending": c.boolean}, {});
const LoadAgentMindRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "agentId": c.string}, {});
const LearnedSkill = c.object({"id": c.string, "name": c.string, "description": c.string, "updatedAtUnixMs": c.integer(-9007199254740991, 9007199254740991), "revision": c.string, "uses": c.integer(0, 9007199254740991)}, {"lastUsed": c.string, "lastOutcome": c.string});
const ReadIssue = c.object({"code": c.oneOf(["memoryUnreadable", "userUnreadable", "skillsUnreadable", "skillUnreadable", "skillInvalid", "skillPathRejected", "skillCaseNonCanonical", "skillsTruncated"])}, {"skillId": c.string, "rawRevision": c.string});
const AgentMindSnapshot = c.object({"schemaVersion": c.integer(0, 65535), "agentId": c.string, "memory": c.string, "user": c.string, "skills": c.array(LearnedSkill), "readIssues": c.array(ReadIssue)}, {"memoryUpdatedAtUnixMs": c.integer(-9007199254740991, 9007199254740991), "userUpdatedAtUnixMs": c.integer(-9007199254740991, 9007199254740991), "memoryRevision": c.string, "userRevision": c.string});
const LoadAgentSkillRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "agentId": c.string, "skillId": c.string}, {});
const AgentSkillView = c.object({"schemaVersion": c.integer(0, 65535), "id": c.string, "name": c.string, "description": c.string, "updatedAtUnixMs": c.integer(-9007199254740991, 9007199254740991), "revision": c.string, "uses": c.integer(0, 9007199254740991), "source": c.string}, {"lastUsed": c.string, "lastOutcome": c.string});
const WriteAgentMemoryRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "agentId": c.string, "target": c.unknown, "expectedRevision": c.string, "text": c.string, "editKind": c.oneOf(["structured", "rawBuilderEdit"]), "confirmedByBuilder": c.boolean}, {});
const WriteAgentSkillRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "agentId": c.string, "skillId": c.string, "source": c.string, "confirmedByBuilder": c.boolean}, {"expectedRevision": c.string});
const RemoveAgentSkillRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "agentId": c.string, "skillId": c.string, "expectedRevision": c.string, "confirmedByBuilder": c.boolean}, {});
const SkillRemovalView = c.object({"removed": c.boolean, "mind": AgentMindSnapshot}, {});
const ListAgentStartersRequest = c.object({"supportedCatalogVersion": c.integer(0, 65535)}, {});
const AgentStarterView = c.object({"id": c.string, "title": c.string, "summary": c.string}, {});
const InstallAgentStarterRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "agentId": c.string, "starterId": c.string, "confirmedByBuilder": c.boolean}, {});
const StarterInstallView = c.object({"installed": c.boolean, "mind": AgentMindSnapshot}, {});
const CreateAgentDraftRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "requestId": c.string, "seed": c.string, "desiredEngine": c.oneOf(["claude-code", "codex", "gemini", "open-code", "github-copilot", "cursor", "droid", "grok", "kimi", "aider", "amp", "antigravity", "deep-seek", "muse", "terminal"])}, {});
const AgentDraftText = c.object({"name": c.string, "brief": c.string}, {});
const AgentDraftView = c.object({"schemaVersion": c.integer(0, 65535), "requestId": c.string, "draft": AgentDraftText}, {});
const AgentDraftRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "requestId": c.string}, {});
const RetryAgentDraftCleanupRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535)}, {});
const AcceptAgentDraftRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "requestId": c.string, "idempotencyKey": c.string, "confirmedByBuilder": c.boolean}, {});
const StartAgentInstallRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "engine": c.oneOf(["claude-code", "codex", "gemini", "open-code", "github-copilot", "cursor", "droid", "grok", "kimi", "aider", "amp", "antigravity", "deep-seek", "muse", "terminal"]), "action": c.oneOf(["install", "signIn", "prerequisite"]), "sessionId": c.string, "columns": c.integer(0, 65535), "rows": c.integer(0, 65535), "confirmedByBuilder": c.boolean}, {});
const AgentInstallStartView = c.object({"schemaVersion": c.integer(0, 65535), "installId": c.string, "sessionId": c.string, "engine": c.oneOf(["claude-code", "codex", "gemini", "open-code", "github-copilot", "cursor", "droid", "grok", "kimi", "aider", "amp", "antigravity", "deep-seek", "muse", "terminal"]), "action": c.oneOf(["install", "signIn", "prerequisite"]), "displayLine": c.string}, {});
const CompleteAgentInstallRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "engine": c.oneOf(["claude-code", "codex", "gemini", "open-code", "github-copilot", "cursor", "droid", "grok", "kimi", "aider", "amp", "antigravity", "deep-seek", "muse", "terminal"]), "installId": c.string}, {"exitCode": c.integer(-2147483648, 2147483647)});
const TeammateAvailabilityView = c.object({"engine": c.oneOf(["claude-code", "codex", "gemini", "open-code", "github-copilot", "cursor", "droid", "grok", "kimi", "aider", "amp", "antigravity", "deep-seek", "muse", "terminal"]), "installed": c.boolean, "verified": c.boolean}, {"diagnostic": c.string, "wslDistributions": c.array(c.string)});
const AgentAvailabilityView = c.object({"schemaVersion": c.integer(0, 65535), "scope": c.string, "phase": c.string, "hasProbed": c.boolean, "isLoading": c.boolean, "teammates": c.array(TeammateAvailabilityView)}, {"issue": c.string});
const AgentInstallCompleteView = c.object({"schemaVersion": c.integer(0, 65535), "engine": c.oneOf(["claude-code", "codex", "gemini", "open-code", "github-copilot", "cursor", "droid", "grok", "kimi", "aider", "amp", "antigravity", "deep-seek", "muse", "terminal"]), "action": c.oneOf(["install", "signIn", "prerequisite"]), "detected": c.boolean, "availability": AgentAvailabilityView}, {});
const ReprobeAgentAvailabilityRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535)}, {});
const PlanAgentInstallRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "engine": c.oneOf(["claude-code", "codex", "gemini", "open-code", "github-copilot", "cursor", "droid", "grok", "kimi", "aider", "amp", "antigravity", "deep-seek", "muse", "terminal"]), "action": c.oneOf(["install", "signIn", "prerequisite"])}, {});
const AgentInstallPlanView = c.object({"schemaVersion": c.integer(0, 65535), "engine": c.oneOf(["claude-code", "codex", "gemini", "open-code", "github-copilot", "cursor", "droid", "grok", "kimi", "aider", "amp", "antigravity", "deep-seek", "muse", "terminal"]), "action": c.oneOf(["install", "signIn", "prerequisite"]), "displayLine": c.string, "methodKind": c.string, "docsUrl": c.string}, {});
const AgentDocsLinkRequest = c.object({"engine": c.oneOf(["claude-code", "codex", "gemini", "open-code", "github-copilot", "cursor", "droid", "grok", "kimi", "aider", "amp", "antigravity", "deep-seek", "muse", "terminal"])}, {});
const AgentMessagingPreference = c.object({"schemaVersion": c.integer(0, 65535), "enabled": c.boolean, "readOnly": c.boolean, "revision": c.string}, {});
const AgentMessagingPreferenceRequest = c.object({"schemaVersion": c.integer(0, 65535), "enabled": c.boolean, "expectedRevision": c.string}, {});
const AgentInboxRequest = c.object({"schemaVersion": c.integer(0, 65535), "profileId": c.string}, {"beforeSequence": c.string});
const AgentInboxMessage = c.object({"id": c.string, "senderName": c.string, "body": c.string, "delivered": c.boolean}, {});
const AgentInboxPage = c.object({"schemaVersion": c.integer(0, 65535), "profileId": c.string, "messages": c.array(AgentInboxMessage)}, {"nextCursor": c.string});
const ResumePromptGetRequest = c.object({"schemaVersion": c.integer(0, 65535)}, {});
const ResumePromptAgent = c.object({"paneId": c.string, "engine": c.oneOf(["claude-code", "codex", "gemini", "open-code", "github-copilot", "cursor", "droid", "grok", "kimi", "aider", "amp", "antigravity", "deep-seek", "muse", "terminal"]), "workspaceName": c.string}, {"title": c.string});
const ResumePrompt = c.object({"schemaVersion": c.integer(0, 65535), "status": c.string, "reason": c.oneOf(["update", "restart", "quit", "endedSessions"]), "agents": c.array(ResumePromptAgent), "total": c.integer(0, 4294967295)}, {});
const ResumePromptAnswerRequest = c.object({"schemaVersion": c.integer(0, 65535), "choice": c.oneOf(["resumeAll", "startFresh"]), "alwaysResume": c.boolean}, {});
const AgentResumePreferencesGetRequest = c.object({"schemaVersion": c.integer(0, 65535)}, {});
const AgentResumePreferences = c.object({"schemaVersion": c.integer(0, 65535), "alwaysResume": c.boolean, "readOnly": c.boolean}, {});
const AgentResumePreferencesSetRequest = c.object({"schemaVersion": c.integer(0, 65535), "alwaysResume": c.boolean}, {});
const AgentPaneHistoryRequest = c.object({"schemaVersion": c.integer(0, 65535), "workspaceId": c.string, "paneId": c.string, "engine": c.oneOf(["claude-code", "codex", "gemini", "open-code", "github-copilot", "cursor", "droid", "grok", "kimi", "aider", "amp", "antigravity", "deep-seek", "muse", "terminal"])}, {});
const ArchivedConversationView = c.object({"key": c.string, "archivedAtUnixMs": c.integer(-9007199254740991, 9007199254740991)}, {"startedAtUnixMs": c.integer(-9007199254740991, 9007199254740991)});
const AgentPaneHistory = c.object({"schemaVersion": c.integer(0, 65535), "conversations": c.array(ArchivedConversationView)}, {});
const PaneChoiceRequest2 = c.object({}, {});
const PaneChoiceRequest3 = c.object({}, {});
const PaneChoiceRequest4 = c.object({"key": c.string}, {});
const PaneChoiceRequest = c.tagged("kind", {"resume": PaneChoiceRequest2, "startFresh": PaneChoiceRequest3, "previous": PaneChoiceRequest4});
const AgentPaneResumeChoiceRequest = c.object({"schemaVersion": c.integer(0, 65535), "workspaceId": c.string, "paneId": c.string, "engine": c.oneOf(["claude-code", "codex", "gemini", "open-code", "github-copilot", "cursor", "droid", "grok", "kimi", "aider", "amp", "antigravity", "deep-seek", "muse", "terminal"]), "choice": PaneChoiceRequest}, {});
const AgentPaneResumeChoice = c.object({"schemaVersion": c.integer(0, 65535), "changed": c.boolean}, {});
const ProbeAgentAvailabilityRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "force": c.boolean}, {});
const AutopilotNextRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "task": c.string, "mode": c.oneOf(["complete", "dream", "harden", "review", "task"]), "engine": c.oneOf(["claude-code", "codex", "gemini", "open-code", "github-copilot", "cursor", "droid", "grok", "kimi", "aider", "amp", "antigravity", "deep-seek", "muse", "terminal"]), "transcript": c.string, "turnsCompleted": c.integer(0, 65535), "previousPrompts": c.array(c.string), "objectivesCompleted": c.integer(0, 65535), "completedObjectives": c.array(c.string)}, {"objective": c.string});
const AutopilotCommandRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "agentId": c.string, "paneId": c.string, "sessionId": c.string, "runId": c.string, "generation": c.integer(0, 65535), "turn": AutopilotNextRequest}, {});
const AutopilotDecision = c.object({"action": c.oneOf(["prompt", "wait", "complete", "advance", "stuck"]), "prompt": c.string, "reason": c.string, "objective": c.string, "model": c.string, "turnsRemaining": c.integer(0, 65535), "objectivesRemaining": c.integer(0, 65535)}, {});
const CancelAutopilotRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "agentId": c.string, "paneId": c.string, "sessionId": c.string, "runId": c.string, "generation": c.integer(0, 65535)}, {});
const AgentUsageWindow = c.object({"input": c.integer(-9007199254740991, 9007199254740991), "output": c.integer(-9007199254740991, 9007199254740991), "cacheRead": c.integer(-9007199254740991, 9007199254740991), "cacheWrite": c.integer(-9007199254740991, 9007199254740991), "reasoning": c.integer(-9007199254740991, 9007199254740991), "total": c.integer(-9007199254740991, 9007199254740991)}, {});
const AgentUsageDay = c.object({"day": c.string, "total": c.integer(-9007199254740991, 9007199254740991)}, {});
const AgentUsageSummary = c.object({"engine": c.oneOf(["claude-code", "codex", "grok", "open-code", "gemini", "droid", "cursor"]), "today": AgentUsageWindow, "last7Days": AgentUsageWindow, "last30Days": AgentUsageWindow, "allTime": AgentUsageWindow, "activeDays": c.integer(0, 4294967295), "days": c.array(AgentUsageDay)}, {"firstDay": c.string});
const AgentUsageSnapshot = c.object({"generatedAtMs": c.integer(-9007199254740991, 9007199254740991), "refreshIncomplete": c.boolean, "scannedFiles": c.integer(0, 4294967295), "agents": c.array(AgentUsageSummary)}, {});
const ListManualWorktreesRequest = c.object({"schemaVersion": c.integer(0, 65535), "workspaceId": c.string}, {});
const ManualLaneView = c.object({"id": c.string, "slug": c.string, "branch": c.string, "status": c.string}, {"workspaceId": c.string});
const ManualWorktreesView = c.object({"schemaVersion": c.integer(0, 65535), "lanes": c.array(ManualLaneView), "externalCount": c.integer(0, 9007199254740991)}, {});
const CreateManualWorktreeRequest = c.object({"schemaVersion": c.integer(0, 65535), "workspaceId": c.string, "slug": c.string}, {});
const ManualWorktreeLaneRequest = c.object({"schemaVersion": c.integer(0, 65535), "workspaceId": c.string, "laneId": c.string}, {});
const AppQuitReadyRequest = c.object({"schemaVersion": c.integer(0, 65535), "token": c.string}, {});
const RestoreSummaryRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535)}, {});
const MenuStateRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "ready": c.boolean, "blocked": c.boolean, "sidebarOpen": c.boolean, "canShowFiles": c.boolean, "canCheckForUpdates": c.boolean}, {"newItem": c.oneOf(["terminal", "chat", "thread"])});
const UpdateConfiguration = c.object({}, {"automatic": c.boolean, "previewBuilds": c.boolean});
const UpdateConfigurationView = c.object({"nativeUi": c.boolean}, {"automatic": c.boolean, "previewBuilds": c.boolean});
const UpdateStatusView = c.object({"available": c.boolean, "readyToInstall": c.boolean, "nativeUi": c.boolean}, {"version": c.string});
const UpdateProgressView = c.object({"downloadedBytes": c.integer(0, 9007199254740991), "totalBytes": c.integer(0, 9007199254740991)}, {});
const UpdateAvailabilityView = c.object({"available": c.boolean}, {"reason": c.string});
const AuthPhaseView = c.object({"kind": c.oneOf(["restoring", "signedOut", "signingIn", "signedIn"])}, {"step": c.oneOf(["starting", "waitingForBrowser", "exchanging"])});
const AuthUserView = c.object({}, {"email": c.string, "name": c.string});
const AuthProblemView = c.object({"code": c.string, "message": c.string}, {});
const AuthSnapshotView = c.object({"schemaVersion": c.integer(0, 65535), "revision": c.integer(0, 9007199254740991), "phase": AuthPhaseView, "canReopenBrowser": c.boolean}, {"user": AuthUserView, "problem": AuthProblemView, "local": c.boolean});
const AuthDiagnosticsView = c.object({"rejections": c.array(c.string)}, {});
const BrowserBoundsRequest = c.object({"x": c.number, "y": c.number, "width": c.number, "height": c.number}, {"zoom": c.number});
const CreateBrowserSurfaceRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "browserDocumentToken": c.string, "workspaceId": c.string, "paneId": c.string, "descriptorId": c.string, "url": c.string, "bounds": BrowserBoundsRequest, "visible": c.boolean, "confirmedByBuilder": c.boolean}, {"threadId": c.string});
const BrowserSurfaceView = c.object({"schemaVersion": c.integer(0, 4294967295), "surfaceId": c.string, "descriptorId": c.string, "revision": c.integer(0, 9007199254740991), "displayUrl": c.string, "transportSecurity": c.string, "title": c.string, "loading": c.boolean, "canGoBack": c.boolean, "canGoForward": c.boolean, "visible": c.boolean, "designMode": c.boolean}, {});
const BrowserSurfaceTargetRequest = c.object({"workspaceId": c.string, "paneId": c.string, "descriptorId": c.string, "surfaceId": c.string}, {"threadId": c.string});
const ReadBrowserSurfaceRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "browserDocumentToken": c.string, "target": BrowserSurfaceTargetRequest, "waitMs": c.integer(0, 9007199254740991)}, {"afterRevision": c.integer(0, 9007199254740991)});
const NavigateBrowserSurfaceRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "browserDocumentToken": c.string, "target": BrowserSurfaceTargetRequest, "url": c.string}, {});
const ControlBrowserSurfaceRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "browserDocumentToken": c.string, "target": BrowserSurfaceTargetRequest, "action": c.oneOf(["back", "forward", "reload", "startDesignMode", "stopDesignMode", "stop", "openExternal"])}, {});
const UpdateBrowserSurfacePresentationRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "browserDocumentToken": c.string, "target": BrowserSurfaceTargetRequest, "bounds": BrowserBoundsRequest, "visible": c.boolean}, {});
const CloseBrowserSurfaceRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "browserDocumentToken": c.string, "target": BrowserSurfaceTargetRequest}, {});
const BrowserSurfaceClosed = c.object({"closed": c.boolean}, {});
const PickChatAttachmentsRequest = c.object({"schemaVersion": c.integer(0, 65535), "threadId": c.string, "kind": c.oneOf(["files", "folder"])}, {});
const ChatAttachmentView = c.object({"resourceId": c.string, "displayName": c.string, "isDirectory": c.boolean}, {"byteSize": c.integer(0, 9007199254740991)});
const StageChatBlobRequest = c.object({"schemaVersion": c.integer(0, 65535), "threadId": c.string, "displayName": c.string, "mimeType": c.string, "dataBase64": c.string}, {});
const StageDroppedChatAttachmentsRequest = c.object({"schemaVersion": c.integer(0, 65535), "threadId": c.string, "paths": c.array(c.string)}, {});
const ReleaseChatAttachmentRequest = c.object({"schemaVersion": c.integer(0, 65535), "threadId": c.string, "resourceId": c.string}, {});
const ListChatSummariesRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535)}, {});
const ChatSummaryView = c.object({"id": c.string, "placeCount": c.integer(0, 9007199254740991), "title": c.string, "provider": c.string, "status": c.string, "hasContent": c.boolean, "pinned": c.boolean, "createdAtUnixMs": c.integer(-9007199254740991, 9007199254740991), "updatedAtUnixMs": c.integer(-9007199254740991, 9007199254740991)}, {"profileId": c.string, "routineId": c.string, "tabOrder": c.number, "workspaceId": c.string});
const ChatHistoryView = c.object({"schemaVersion": c.integer(0, 65535), "summaries": c.array(ChatSummaryView), "lastProvider": c.string, "skippedThreads": c.integer(0, 9007199254740991), "readOnly": c.boolean}, {"recoveryMessage": c.string});
const LoadChatThreadRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "threadId": c.string, "waitForTitle": c.boolean}, {});
const ChatItemView = c.object({"id": c.string, "kind": c.string, "text": c.string, "streaming": c.boolean, "createdAtUnixMs": c.integer(-9007199254740991, 9007199254740991), "attachments": c.array(ChatAttachmentView)}, {"title": c.string, "detail": c.string, "status": c.string, "exitCode": c.integer(-2147483648, 2147483647), "waitingForApproval": c.boolean});
const ChatThreadView = c.object({"schemaVersion": c.integer(0, 65535), "revision": c.string, "id": c.string, "placeCount": c.integer(0, 9007199254740991), "provider": c.string, "title": c.string, "items": c.array(ChatItemView), "mode": c.oneOf(["acceptEdits", "fullAccess", "readOnly"]), "plan": c.boolean, "plans": c.array(c.unknown), "providerOptions": c.array(ChatProviderOptionSelection), "status": c.string, "usage": c.unknown, "pinned": c.boolean, "pendingApproval": c.unknown, "createdAtUnixMs": c.integer(-9007199254740991, 9007199254740991), "updatedAtUnixMs": c.integer(-9007199254740991, 9007199254740991)}, {"profileId": c.string, "routineId": c.string, "tabOrder": c.number, "titleOrigin": c.string, "activePlanId": c.string, "model": c.string, "workspaceId": c.string});
const CreateGeneralChatRequest = c.object({"fresh": c.boolean, "supportedSchemaVersion": c.integer(0, 65535), "provider": c.unknown}, {"workspaceId": c.string});
const RenameChatThreadRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "threadId": c.string, "expectedRevision": c.string, "title": c.string}, {});
const UpdateChatConfigurationRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "threadId": c.string, "expectedRevision": c.string, "provider": c.unknown, "mode": c.oneOf(["acceptEdits", "fullAccess", "readOnly"]), "plan": c.boolean, "providerOptions": c.array(ChatProviderOptionSelection)}, {"model": c.string});
const SetChatThreadPinnedRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "threadId": c.string, "revision": c.string, "pinned": c.boolean}, {});
const ListChatProviderModelsRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "provider": c.unknown}, {});
const ChatProviderModel = c.object({"id": c.string, "name": c.string}, {"description": c.string, "configOptions": c.array(c.unknown)});
const ChatProviderModelsView = c.object({"models": c.array(ChatProviderModel)}, {});
const DeleteChatThreadRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "threadId": c.string, "expectedRevision": c.string}, {});
const ChatRemovalView = c.object({"deleted": c.boolean, "history": ChatHistoryView}, {});
const DeleteAgentChatThreadRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "agentId": c.string, "threadId": c.string, "expectedRevision": c.string}, {});
const ListArchivedChatsRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535)}, {"profileId": c.string});
const ArchivedChatEntry = c.object({"schemaVersion": c.integer(0, 65535), "id": c.string, "title": c.string, "revision": c.string, "archivedAtUnixMs": c.integer(-9007199254740991, 9007199254740991), "expiresAtUnixMs": c.integer(-9007199254740991, 9007199254740991)}, {"profileId": c.string});
const ArchivedChatMutationRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "threadId": c.string, "expectedRevision": c.string, "confirmedByBuilder": c.boolean}, {"profileId": c.string});
const ListAgentChatSummariesRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "agentId": c.string}, {});
const AgentRailActivity = c.object({"agentId": c.string, "needsYou": c.boolean, "runningCount": c.integer(0, 9007199254740991)}, {"line": c.string, "atUnixMs": c.integer(-9007199254740991, 9007199254740991)});
const ListLiveChatRunsRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535)}, {});
const LiveChatRun = c.object({"threadId": c.string, "provider": c.oneOf(["claude-code", "codex", "gemini", "open-code", "github-copilot", "cursor", "droid", "grok", "kimi", "aider", "amp", "antigravity", "deep-seek", "muse", "terminal"]), "title": c.string, "needsYou": c.boolean, "startedAtUnixMs": c.integer(-9007199254740991, 9007199254740991), "runId": c.string}, {"profileId": c.string, "workspaceId": c.string, "line": c.string});
const LoadAgentChatThreadRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "agentId": c.string, "threadId": c.string}, {});
const CreateAgentChatRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "agentId": c.string}, {});
const RenameAgentChatThreadRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "agentId": c.string, "threadId": c.string, "expectedRevision": c.string, "title": c.string}, {});
const SetAgentChatPlanRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "agentId": c.string, "threadId": c.string, "expectedRevision": c.string, "plan": c.boolean}, {});
const SetAgentChatModelRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "agentId": c.string, "threadId": c.string, "expectedRevision": c.string, "provider": c.unknown}, {"model": c.string});
const ReorderAgentChatTabsRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "agentId": c.string, "threadIds": c.array(c.string)}, {});
const LoadThreadGridRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535)}, {});
const RecoveryNotice = c.object({"code": c.string, "message": c.string}, {});
const ThreadGridDocument = c.object({"schemaVersion": c.integer(0, 65535), "threadIds": c.array(c.string), "focusedThreadId": c.string}, {});
const ThreadGridReply = c.object({"recoveryNotices": c.array(RecoveryNotice), "readOnly": c.boolean}, {"grid": ThreadGridDocument});
const SaveThreadGridRequest = c.object({"grid": ThreadGridDocument}, {});
const StartChatTurnRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "threadId": c.string, "expectedRevision": c.string, "prompt": c.string, "confirmedByBuilder": c.boolean, "attachmentIds": c.array(c.string)}, {"planAction": c.unknown});
const ChatTurnStartView = c.object({"schemaVersion": c.integer(0, 65535), "runId": c.string, "thread": ChatThreadView}, {});
const ReadChatTurnUpdatesRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "threadId": c.string, "runId": c.string, "afterSequence": c.integer(0, 9007199254740991), "waitMs": c.integer(0, 9007199254740991)}, {});
const ChatTurnUpdatesView = c.object({"schemaVersion": c.integer(0, 65535), "runId": c.string, "afterSequence": c.integer(0, 9007199254740991), "nextSequence": c.integer(0, 9007199254740991), "revision": c.string, "resyncRequired": c.boolean, "events": c.array(c.unknown)}, {"snapshot": ChatThreadView, "partialSnapshot": c.boolean});
const CancelChatTurnRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "threadId": c.string, "runId": c.string}, {});
const RespondChatApprovalRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "threadId": c.string, "runId": c.string, "requestId": c.string, "decision": c.oneOf(["allowOnce", "allowForSession", "deny", "denyAndStop"])}, {});
const StartAgentChatTurnRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "agentId": c.string, "threadId": c.string, "expectedRevision": c.string, "prompt": c.string, "confirmedByBuilder": c.boolean, "attachmentIds": c.array(c.string)}, {"planAction": c.unknown});
const ReadAgentChatTurnUpdatesRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "agentId": c.string, "threadId": c.string, "runId": c.string, "afterSequence": c.integer(0, 9007199254740991), "waitMs": c.integer(0, 9007199254740991)}, {});
const CancelAgentChatTurnRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "agentId": c.string, "threadId": c.string, "runId": c.string}, {});
const TranscriptSearchRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "requestId": c.string, "query": c.string, "limit": c.integer(0, 9007199254740991)}, {"profileId": c.string, "afterId": c.string});
const TranscriptSearchHit = c.object({"id": c.string, "title": c.string, "snippet": c.string}, {"profileId": c.string});
const TranscriptSearchPage = c.object({"results": c.array(TranscriptSearchHit), "cancelled": c.boolean, "omittedOversized": c.integer(0, 9007199254740991)}, {"nextCursor": c.string});
const CancelTranscriptSearchRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "requestId": c.string}, {"profileId": c.string});
const AccountView = c.object({"id": c.string, "name": c.string, "connected": c.boolean}, {"email": c.string, "plan": c.string});
const AccountList = c.object({"schemaVersion": c.integer(0, 65535), "accounts": c.array(AccountView)}, {"defaultAccountId": c.string});
const AccountDefaultRequest = c.object({"schemaVersion": c.integer(0, 65535)}, {"accountId": c.string});
const ClaudeSignOut = c.object({"schemaVersion": c.integer(0, 65535)}, {"notice": c.string});
const ClaudeSignInPage = c.object({"schemaVersion": c.integer(0, 65535), "signingIn": c.boolean}, {"address": c.string});
const CreditBalance = c.object({"balance": c.integer(-1000000000000, 1000000000000), "cycleBalance": c.integer(-1000000000000, 1000000000000), "purchasedBalance": c.integer(-1000000000000, 1000000000000), "currentCycleGranted": c.integer(-1000000000000, 1000000000000), "currentCycleSpent": c.integer(-1000000000000, 1000000000000), "lifetimeGranted": c.integer(-1000000000000, 1000000000000), "lifetimeSpent": c.integer(-1000000000000, 1000000000000)}, {"lastGrantedAt": c.string});
const ReadDictationSettingsRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535)}, {});
const UpdateDictationSettingsRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "settings": c.unknown}, {});
const DictationReadRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535)}, {});
const DictationDeviceView = c.object({"id": c.string, "name": c.string, "isBluetooth": c.boolean}, {});
const DictationDeviceCatalogView = c.object({"schemaVersion": c.integer(0, 65535), "devices": c.array(DictationDeviceView)}, {"selectedId": c.string});
const DictationLocalEngineView = c.object({"id": c.oneOf(["whisper", "parakeet"]), "label": c.string, "available": c.boolean, "detail": c.string}, {});
const DictationAvailabilityView = c.object({"schemaVersion": c.integer(0, 65535), "state": c.oneOf(["ready", "permissionRequired", "permissionDenied", "noSafeDevice", "unavailable"]), "canRequestPermission": c.boolean, "canStart": c.boolean, "guidance": c.string, "localEngines": c.array(DictationLocalEngineView)}, {});
const DictationTakeRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "requestId": c.string}, {});
const PreviewRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "includeHistory": c.boolean}, {});
const PreviewView = c.object({"schemaVersion": c.integer(0, 65535), "previewId": c.string, "sourceFound": c.boolean, "hasPreferences": c.boolean, "vocabularyCount": c.integer(0, 9007199254740991), "skippedCount": c.integer(0, 9007199254740991), "hasImportableData": c.boolean}, {"historyCount": c.integer(0, 9007199254740991)});
const ApplyRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "previewId": c.string}, {});
const VoiceImportOutcome = c.object({"schemaVersion": c.integer(0, 65535), "didWrite": c.boolean, "vocabularyAdded": c.integer(0, 9007199254740991), "vocabularyUpdated": c.integer(0, 9007199254740991), "historyAdded": c.integer(0, 9007199254740991), "historyUpdated": c.integer(0, 9007199254740991), "historyIncluded": c.boolean}, {});
const DictationErrorView = c.object({"code": c.string, "message": c.string}, {});
const DictationSnapshotView = c.object({"schemaVersion": c.integer(0, 65535), "requestId": c.string, "phase": c.oneOf(["starting", "recording", "transcribing", "done", "error", "cancelled"]), "level": c.number, "durationMs": c.integer(0, 9007199254740991), "transcript": c.string}, {"error": DictationErrorView});
const PresenceView = c.object({"schemaVersion": c.integer(0, 65535), "level": c.oneOf(["off", "general", "detailed"]), "status": c.oneOf(["off", "configurationRequired", "waitingForDiscord", "connected", "rejected", "recoveryRequired"]), "configured": c.boolean, "readOnly": c.boolean}, {"details": c.string, "state": c.string});
const SetPresenceRequest = c.object({"schemaVersion": c.integer(0, 65535), "level": c.oneOf(["off", "general", "detailed"])}, {});
const PresenceActivityRequest = c.object({"mode": c.oneOf(["agent", "code", "chat"]), "runningAgents": c.integer(0, 65535), "openTerminals": c.integer(0, 65535)}, {"workspaceId": c.string, "agentId": c.string});
const SyncPresenceRequest = c.object({"schemaVersion": c.integer(0, 65535)}, {"activity": PresenceActivityRequest});
const OpenExternalLinkRequest = c.object({"url": c.string}, {});
const FileLinkOrigin2 = c.object({"sessionId": c.string, "owner": c.unknown}, {});
const FileLinkOrigin3 = c.object({"workspaceId": c.string}, {});
const FileLinkOrigin = c.tagged("kind", {"terminal": FileLinkOrigin2, "workspace": FileLinkOrigin3});
const ResolveFileLinkRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "origin": FileLinkOrigin, "candidate": c.string}, {});
const ResolvedFileLinkView = c.object({"schemaVersion": c.integer(0, 65535), "workspaceId": c.string, "resourceId": c.string, "entryId": c.string, "relativePath": c.string, "displayName": c.string}, {});
const LoadFilesDraftsRequest = c.object({"schemaVersion": c.integer(0, 65535), "workspaceId": c.string, "scopeId": c.string}, {});
const FilesDraftEntry = c.object({"path": c.array(c.string)}, {"draftText": c.string, "baselineRevision": c.string});
const FilesDraftDocument = c.object({"schemaVersion": c.integer(0, 65535), "revision": c.integer(0, 9007199254740991), "files": c.array(FilesDraftEntry), "readOnly": c.boolean}, {"selectedPath": c.array(c.string), "recoveryMessage": c.string});
const SaveFilesDraftsRequest = c.object({"schemaVersion": c.integer(0, 65535), "workspaceId": c.string, "scopeId": c.string, "expectedRevision": c.integer(0, 9007199254740991), "files": c.array(FilesDraftEntry)}, {"selectedPath": c.array(c.string)});
const EnsureFilesResourceRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "workspaceId": c.string}, {"resourceId": c.string});
const FilesEntryView = c.object({"entryId": c.string, "displayName": c.string, "kind": c.oneOf(["directory", "file"])}, {"byteSize": c.integer(0, 9007199254740991)});
const FilesResourceView = c.object({"schemaVersion": c.integer(0, 65535), "resourceId": c.string, "root": FilesEntryView}, {});
const ListFilesDirectoryRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "workspaceId": c.string, "resourceId": c.string}, {"entryId": c.string});
const FilesListingView = c.object({"schemaVersion": c.integer(0, 65535), "resourceId": c.string, "parentEntryId": c.string, "entries": c.array(FilesEntryView)}, {});
const ReadFilesTextRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "workspaceId": c.string, "resourceId": c.string, "entryId": c.string}, {});
const FilesTextView = c.object({"schemaVersion": c.integer(0, 65535), "resourceId": c.string, "entryId": c.string, "text": c.string, "revision": c.string, "encoding": c.string, "lineEnding": c.string, "editable": c.boolean}, {});
const SaveFilesTextRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "workspaceId": c.string, "resourceId": c.string, "entryId": c.string, "expectedRevision": c.string, "text": c.string}, {});
const FilesPreviewView = c.object({"schemaVersion": c.integer(0, 65535), "resourceId": c.string, "entryId": c.string, "mime": c.string, "base64": c.string}, {});
const CloseFilesResourceRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "workspaceId": c.string, "resourceId": c.string}, {});
const FilesResourceClosed = c.object({"closed": c.boolean}, {});
const HostedServiceSettingsRequest = c.object({"schemaVersion": c.integer(0, 65535)}, {});
const HostedServiceSettings = c.object({"schemaVersion": c.integer(0, 65535), "apiOrigin": c.string, "webOrigin": c.string}, {"caFile": c.string});
const HostedServiceSettingsView = c.object({"schemaVersion": c.integer(0, 65535), "inUse": c.boolean, "restartRequired": c.boolean, "readOnly": c.boolean}, {"settings": HostedServiceSettings, "notice": c.string});
const SaveHostedServiceSettingsRequest = c.object({"schemaVersion": c.integer(0, 65535)}, {"settings": HostedServiceSettings});
const KeepAliveView = c.object({"schemaVersion": c.integer(0, 65535), "supported": c.boolean, "enabled": c.boolean, "readOnly": c.boolean}, {});
const SetKeepAliveRequest = c.object({"schemaVersion": c.integer(0, 65535), "enabled": c.boolean}, {});
const ListLaunchPresetsRequest = c.object({"schemaVersion": c.integer(0, 65535)}, {});
const LaunchSeatKind2 = c.object({"engine": c.oneOf(["claude-code", "codex", "gemini", "open-code", "github-copilot", "cursor", "droid", "grok", "kimi", "aider", "amp", "antigravity", "deep-seek", "muse", "terminal"])}, {});
const LaunchSeatKind3 = c.object({}, {});
const LaunchSeatKind = c.tagged("kind", {"terminal": LaunchSeatKind2, "browser": LaunchSeatKind3});
const LaunchSlotSpec = c.object({"id": c.string, "kind": LaunchSeatKind}, {"startup": c.string, "label": c.string});
const SavedLaunchPreset = c.object({"id": c.string, "name": c.string, "slots": c.array(LaunchSlotSpec), "createdAtUnixMs": c.integer(-9007199254740991, 9007199254740991), "updatedAtUnixMs": c.integer(-9007199254740991, 9007199254740991)}, {});
const LaunchPresetsView = c.object({"schemaVersion": c.integer(0, 65535), "presets": c.array(SavedLaunchPreset), "readOnly": c.boolean}, {"notice": c.string});
const SaveLaunchPresetRequest = c.object({"schemaVersion": c.integer(0, 65535), "preset": SavedLaunchPreset}, {});
const DeleteLaunchPresetRequest = c.object({"schemaVersion": c.integer(0, 65535), "presetId": c.string}, {});
const LegacyAgentSessionsRequest = c.object({"schemaVersion": c.integer(0, 65535), "workspaceId": c.string}, {});
const LegacyAgentSession = c.object({"paneId": c.string, "engine": c.oneOf(["claude-code", "codex", "gemini", "open-code", "github-copilot", "cursor", "droid", "grok", "kimi", "aider", "amp", "antigravity", "deep-seek", "muse", "terminal"]), "updatedAtUnixMs": c.integer(-9007199254740991, 9007199254740991)}, {"title": c.string});
const LegacyAgentSessions = c.object({"schemaVersion": c.integer(0, 65535), "sessions": c.array(LegacyAgentSession)}, {});
const LegacyImportPickRequest = c.object({"schemaVersion": c.integer(0, 65535)}, {});
const LegacyReasonCount = c.object({"reason": c.oneOf(["invalid-json", "invalid-shape", "invalid-id", "duplicate-source-id", "unknown-enum", "invalid-timestamp", "unsafe-path", "limit-exceeded", "missing-owner", "missing-routine", "id-collision", "unsupported-location"]), "count": c.integer(0, 9007199254740991)}, {});
const LegacySourceReport = c.object({"outcome": c.oneOf(["missing", "loaded", "salvaged", "rejected"]), "sourceBytes": c.integer(0, 9007199254740991), "rowsSeen": c.integer(0, 9007199254740991), "rowsImported": c.integer(0, 9007199254740991), "rowsSkipped": c.integer(0, 9007199254740991), "reasons": c.array(LegacyReasonCount)}, {});
const LegacyImportReport = c.object({"reportVersion": c.integer(0, 65535), "fingerprint": c.string, "disposition": c.oneOf(["planned", "alreadyApplied"]), "agents": LegacySourceReport, "workspaces": LegacySourceReport, "routines": LegacySourceReport, "chats": LegacySourceReport, "implicitPlaceCount": c.integer(0, 9007199254740991), "overdueRoutinesPaused": c.integer(0, 9007199254740991)}, {});
const LegacyImportPreviewPlace = c.object({"importId": c.string, "displayName": c.string}, {});
const LegacyImportPreviewAgent = c.object({"importId": c.string, "name": c.string}, {});
const LegacyImportPreview = c.object({"previewId": c.string, "report": LegacyImportReport, "places": c.array(LegacyImportPreviewPlace), "applied": c.boolean, "agents": c.array(LegacyImportPreviewAgent)}, {});
const LegacyImportApplyRequest = c.object({"schemaVersion": c.integer(0, 65535), "previewId": c.string}, {});
const LegacySwiftMigrationRequest = c.object({"schemaVersion": c.integer(0, 65535)}, {});
const LegacySwiftMigrationReason = c.object({"reason": c.string, "count": c.integer(0, 4294967295)}, {});
const LegacySwiftMigrationItem = c.object({"item": c.string, "status": c.string, "migrated": c.integer(0, 4294967295), "skipped": c.integer(0, 4294967295), "reasons": c.array(LegacySwiftMigrationReason)}, {});
const LegacySwiftCarriedPreferences = c.object({"scratchpad": c.boolean}, {"remoteKeepAlive": c.boolean, "terminalFontSize": c.integer(0, 255), "filesAutoSave": c.boolean, "sideBrowserOpen": c.boolean, "chatChangesPanel": c.boolean, "dashboardGrouping": c.string, "sideFilesMode": c.string, "sideFilesTreeShown": c.boolean});
const LegacySwiftImportedAccounts = c.object({"claude": c.array(c.string), "codex": c.array(c.string)}, {});
const LegacySwiftMigrationSummary = c.object({"outcome": c.string, "carriedItems": c.array(c.string), "attentionItems": c.array(c.string), "carried": c.integer(0, 4294967295), "gaps": c.array(LegacySwiftMigrationReason), "importedAccounts": LegacySwiftImportedAccounts, "notice": c.boolean}, {});
const LegacySwiftMigrationStatus = c.object({"schemaVersion": c.integer(0, 65535), "state": c.string, "items": c.array(LegacySwiftMigrationItem), "canRetry": c.boolean, "carriedPreferences": LegacySwiftCarriedPreferences, "summary": LegacySwiftMigrationSummary}, {});
const LegacySwiftScratchpadRun = c.object({"location": c.integer(0, 9007199254740991), "length": c.integer(0, 9007199254740991), "bold": c.boolean, "italic": c.boolean, "underline": c.boolean}, {});
const LegacySwiftStagedNote = c.object({"schemaVersion": c.integer(0, 65535), "text": c.string, "runs": c.array(LegacySwiftScratchpadRun)}, {});
const LegacySwiftScratchpad = c.object({"schemaVersion": c.integer(0, 65535)}, {"note": LegacySwiftStagedNote});
const NotificationsSnapshotRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535)}, {});
const NotificationsPollRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "sinceRevision": c.integer(0, 9007199254740991), "waitMs": c.integer(0, 9007199254740991)}, {});
const NotificationsAttentionRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "overlayUp": c.boolean, "codePanes": c.array(c.unknown)}, {"agentFace": c.unknown, "focusedPaneId": c.string});
const NotificationsMarkReadRequest = c.object({"recordId": c.string}, {});
const NotificationsMarkReviewedRequest = c.object({"recordIds": c.array(c.string)}, {});
const NotificationPreferencePatch = c.object({}, {"osNotificationsEnabled": c.boolean, "finishSoundEnabled": c.boolean, "inputRequestsEnabled": c.boolean});
const PluginConnection = c.object({"id": c.oneOf(["x", "diruru", "vidiq", "higgsfield", "fal", "youtube", "github", "linear", "stripe", "revenuecat", "cloudflare", "gmail", "supabase", "vercel", "shopify", "slack", "notion", "sentry", "resend", "metaads", "googleads", "ryze", "blender", "unreal", "unity", "quickbooks", "posthog", "zernio", "paddle"]), "state": c.oneOf(["connecting", "preview", "unavailable", "disconnectPending", "disconnected", "needsReauth", "connected"])}, {"account": c.string, "message": c.string});
const PluginConnectionRequest = c.object({"schemaVersion": c.integer(0, 65535), "id": c.oneOf(["x", "diruru", "vidiq", "higgsfield", "fal", "youtube", "github", "linear", "stripe", "revenuecat", "cloudflare", "gmail", "supabase", "vercel", "shopify", "slack", "notion", "sentry", "resend", "metaads", "googleads", "ryze", "blender", "unreal", "unity", "quickbooks", "posthog", "zernio", "paddle"]), "action": c.oneOf(["connect", "cancel", "disconnect"])}, {});
const ListPromptsRequest = c.object({"schemaVersion": c.integer(0, 65535), "query": c.string}, {});
const SavedPrompt = c.object({"id": c.string, "title": c.string, "content": c.string, "createdAtUnixMs": c.integer(-9007199254740991, 9007199254740991), "updatedAtUnixMs": c.integer(-9007199254740991, 9007199254740991)}, {});
const PromptLibrary = c.object({"schemaVersion": c.integer(0, 65535), "revision": c.integer(0, 9007199254740991), "prompts": c.array(SavedPrompt), "readOnly": c.boolean}, {"recoveryMessage": c.string});
const SavePromptRequest = c.object({"schemaVersion": c.integer(0, 65535), "expectedRevision": c.integer(0, 9007199254740991), "title": c.string, "content": c.string}, {"id": c.string});
const DeletePromptRequest = c.object({"schemaVersion": c.integer(0, 65535), "expectedRevision": c.integer(0, 9007199254740991), "id": c.string}, {});
const PhoneStatus = c.object({"filesRead": c.boolean, "linkId": c.string, "name": c.string, "control": c.boolean, "manage": c.boolean, "filesWrite": c.boolean, "terminalControl": c.boolean, "approve": c.boolean, "approveSession": c.boolean}, {});
const PairingQr = c.object({"size": c.integer(0, 4294967295), "path": c.string}, {});
const PairingStatus = c.object({"id": c.string, "expiresAt": c.integer(-9007199254740991, 9007199254740991)}, {"code": c.string, "qr": PairingQr, "phoneName": c.string, "verificationCode": c.string, "method": c.string});
const RemoteDecision = c.object({"decision": c.oneOf(["allowOnce", "allowForSession", "deny", "denyAndStop"]), "title": c.string, "phone": c.string, "at": c.integer(-9007199254740991, 9007199254740991)}, {});
const RemoteRefusedRequest = c.object({"phone": c.string, "permission": c.string, "at": c.integer(-9007199254740991, 9007199254740991)}, {});
const RemoteStatus = c.object({"enabled": c.boolean, "connected": c.boolean, "name": c.string, "phones": c.array(PhoneStatus)}, {"error": c.string, "pairing": PairingStatus, "approvalsArmedUntil": c.integer(-9007199254740991, 9007199254740991), "remoteDecision": RemoteDecision, "refusedRequest": RemoteRefusedRequest});
const RemoteEnableAction = c.object({"name": c.string}, {});
const RemoteDisableAction = c.object({}, {});
const RemoteBeginPairingAction = c.object({}, {});
const RemoteShowPairingCodeAction = c.object({}, {});
const RemoteCancelPairingAction = c.object({}, {});
const RemoteApproveAction = c.object({"pairingId": c.string, "verificationCode": c.string, "control": c.boolean, "manage": c.boolean, "filesWrite": c.boolean, "filesRead": c.boolean, "terminalControl": c.boolean, "approve": c.boolean, "approveSession": c.boolean}, {});
const RemoteRevokeAction = c.object({"linkId": c.string}, {});
const RemoteResetAction = c.object({}, {});
const RemoteArmApprovalsAction = c.object({}, {});
const RemoteDisarmApprovalsAction = c.object({}, {});
const RemoteDismissRemoteDecisionAction = c.object({}, {});
const RemoteAction = c.tagged("type", {"enable": RemoteEnableAction, "disable": RemoteDisableAction, "beginPairing": RemoteBeginPairingAction, "showPairingCode": RemoteShowPairingCodeAction, "cancelPairing": RemoteCancelPairingAction, "approve": RemoteApproveAction, "revoke": RemoteRevokeAction, "reset": RemoteResetAction, "armApprovals": RemoteArmApprovalsAction, "disarmApprovals": RemoteDisarmApprovalsAction, "dismissRemoteDecision": RemoteDismissRemoteDecisionAction});
const ListRoutinesRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535)}, {});
const RoutineCadenceInterval = c.object({"seconds": c.number}, {});
const RoutineCadenceClock = c.object({"hour": c.integer(0, 23), "minute": c.integer(0, 59)}, {"weekdays": c.array(c.integer(1, 7))});
const RoutineCadence = c.tagged("kind", {"interval": RoutineCadenceInterval, "clock": RoutineCadenceClock});
const RoutineWire = c.object({"id": c.string, "agentId": c.string, "name": c.string, "prompt": c.string, "cadence": RoutineCadence, "enabled": c.boolean, "author": c.oneOf(["builder", "agent"]), "createdAtUnixMs": c.integer(-9007199254740991, 9007199254740991), "nextRunAtUnixMs": c.integer(-9007199254740991, 9007199254740991)}, {"workspaceId": c.string, "lastRunAtUnixMs": c.integer(-9007199254740991, 9007199254740991), "lastRunThreadId": c.string, "lastError": c.string});
const AgentRoutineRevision = c.object({"agentId": c.string, "revision": c.string}, {});
const RunNowAvailability = c.object({"available": c.boolean, "reason": c.string}, {});
const RoutineCollectionView = c.object({"schemaVersion": c.integer(0, 65535), "routines": c.array(RoutineWire), "agentRevisions": c.array(AgentRoutineRevision), "runNowAvailability": RunNowAvailability}, {});
const RoutineDraftWire = c.object({"name": c.string, "prompt": c.string, "cadence": RoutineCadence}, {"workspaceId": c.string});
const CreateRoutineRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "agentId": c.string, "expectedRevision": c.string, "draft": RoutineDraftWire}, {});
const RoutineUpdateWire = c.object({"name": c.string, "prompt": c.string, "cadence": RoutineCadence}, {"workspaceId": c.string});
const UpdateRoutineRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "agentId": c.string, "routineId": c.string, "expectedRevision": c.string, "update": RoutineUpdateWire}, {});
const SetRoutineEnabledRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "agentId": c.string, "routineId": c.string, "enabled": c.boolean, "expectedRevision": c.string}, {});
const RunRoutineNowRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "agentId": c.string, "routineId": c.string, "expectedRevision": c.string, "requestId": c.string}, {});
const RunRoutineNowView = c.object({"started": c.boolean, "replayed": c.boolean, "snapshot": RoutineCollectionView}, {"threadId": c.string, "runId": c.string});
const DeleteRoutineRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "agentId": c.string, "routineId": c.string, "expectedRevision": c.string}, {});
const DeleteRoutineView = c.object({"deleted": c.boolean, "snapshot": RoutineCollectionView}, {});
const BootstrapRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535)}, {});
const SshWorkspaceView = c.object({"host": c.string, "folder": c.string, "agents": c.array(c.string)}, {});
const WorkspaceSummary = c.object({"id": c.string, "displayName": c.string, "createdAtUnixMs": c.integer(-9007199254740991, 9007199254740991), "lastOpenedAtUnixMs": c.integer(-9007199254740991, 9007199254740991), "pinned": c.boolean, "available": c.boolean}, {"ssh": SshWorkspaceView});
const BootstrapReply = c.object({"schemaVersion": c.integer(0, 65535), "preferences": c.unknown, "agents": c.array(AgentSummary), "workspaces": c.array(WorkspaceSummary), "recoveryNotices": c.array(RecoveryNotice), "persistenceReadOnly": c.boolean, "browserDocumentToken": c.string}, {});
const SaveShellStateRequest = c.object({"preferences": c.unknown}, {});
const AddWorkspaceRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535)}, {});
const WorkspaceFolderRequest = c.object({"workspaceId": c.string, "supportedSchemaVersion": c.integer(0, 65535)}, {});
const SetWorkspacePinnedRequest = c.object({"workspaceId": c.string, "pinned": c.boolean, "supportedSchemaVersion": c.integer(0, 65535)}, {});
const MoveWorkspaceRequest = c.object({"workspaceId": c.string, "toIndex": c.integer(0, 4294967295), "supportedSchemaVersion": c.integer(0, 65535)}, {});
const RenameWorkspaceRequest = c.object({"workspaceId": c.string, "name": c.string, "supportedSchemaVersion": c.integer(0, 65535)}, {});
const CopyWorkspacePathRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "workspaceId": c.string}, {});
const ConnectSshWorkspaceRequest = c.object({"host": c.string, "username": c.string, "folder": c.string, "port": c.integer(0, 65535), "chooseKey": c.boolean}, {});
const ReconnectSshWorkspaceRequest = c.object({"workspaceId": c.string}, {});
const LoadWorkspaceLayoutRequest = c.object({"workspaceId": c.string}, {});
const WorkspaceLayoutReply = c.object({"recoveryNotices": c.array(RecoveryNotice), "readOnly": c.boolean}, {"layout": c.unknown});
const SaveWorkspaceLayoutRequest = c.object({"layout": c.unknown}, {});
const TaskExecution = c.object({"id": c.string, "taskId": c.string, "taskUuid": c.string, "title": c.string, "request": c.string, "sourceWorkspace": c.string, "agentId": c.string, "receipt": c.string, "attempt": c.integer(0, 4294967295), "revision": c.integer(0, 9007199254740991), "newProject": c.boolean, "initialTaskRevision": c.integer(0, 9007199254740991), "state": c.unknown, "reviewing": c.boolean, "implementationReply": c.string, "summary": c.string, "projectionPending": c.boolean, "announced": c.boolean, "stopReceipts": c.array(c.string), "createdAt": c.string, "updatedAt": c.string}, {"reviewerId": c.string, "repositoryRoot": c.string, "baseCommit": c.string, "workspaceOwnerId": c.string, "workspace": c.string, "branch": c.string, "threadId": c.string, "engineRunId": c.string, "implementationTaskId": c.string, "implementationTaskUuid": c.string, "reviewTaskId": c.string, "reviewTaskUuid": c.string});
const TaskExecutionSnapshot = c.object({"schemaVersion": c.integer(1, 1), "available": c.boolean, "runs": c.array(TaskExecution)}, {"lastError": c.string});
const TaskSelectionRequest = c.object({"workspaceId": c.string, "agentId": c.string}, {"reviewerId": c.string});
const TaskExecuteRequest = c.object({"taskId": c.string, "workspaceId": c.string, "agentId": c.string, "receipt": c.string, "newProject": c.boolean}, {"reviewerId": c.string});
const TaskControlRequest = c.object({"taskId": c.string, "action": c.oneOf(["stop", "resume", "retry"]), "receipt": c.string}, {});
const TavrenPersona = c.object({"name": c.string, "voice": c.oneOf(["marin", "quartz", "ripple", "vesper", "willow", "stone", "gleam", "meridian", "bossa", "tempo", "beacon", "delta", "cinder"]), "tone": c.oneOf(["direct", "friendly", "playful"]), "brevity": c.oneOf(["terse", "brief", "talkative"]), "builderName": c.string, "language": c.string, "instructions": c.string, "memoryEnabled": c.boolean, "reflection": c.oneOf(["review", "auto", "off"])}, {});
const TavrenPersonaView = c.object({"persona": TavrenPersona, "readOnly": c.boolean}, {"problem": c.string});
const TavrenPersonaUpdateRequest = c.object({"persona": TavrenPersona}, {});
const TavrenMemoryFileView = c.object({"entries": c.array(c.string), "used": c.integer(0, 9007199254740991), "limit": c.integer(0, 9007199254740991)}, {});
const TavrenJournalEntry = c.object({"id": c.string, "endedAt": c.string, "builderTurns": c.integer(0, 4294967295), "tools": c.array(c.string), "summary": c.string}, {"workspace": c.string});
const TavrenMemoryView = c.object({"builder": TavrenMemoryFileView, "notes": TavrenMemoryFileView, "journal": c.array(TavrenJournalEntry)}, {"problem": c.string});
const TavrenMemoryRememberRequest = c.object({"target": c.oneOf(["builder", "notes"]), "text": c.string}, {});
const TavrenMemoryReplaceRequest = c.object({"target": c.oneOf(["builder", "notes"]), "match": c.string, "text": c.string}, {});
const TavrenMemoryForgetRequest = c.object({"target": c.oneOf(["builder", "notes"]), "match": c.string}, {});
const TavrenForgetView = c.object({"forgot": c.string, "memory": TavrenMemoryView}, {});
const TavrenMemoryForgetAllRequest = c.object({"confirmedByBuilder": c.boolean}, {});
const TavrenJournalEntryInput = c.object({"endedAt": c.string, "builderTurns": c.integer(0, 4294967295), "tools": c.array(c.string), "summary": c.string}, {"workspace": c.string});
const TavrenJournalRecordRequest = c.object({"entry": TavrenJournalEntryInput}, {});
const ReflectionItemView = c.object({"id": c.string, "target": c.oneOf(["builder", "notes"]), "text": c.string, "forget": c.boolean}, {});
const ReflectionView = c.object({"enabled": c.boolean, "items": c.array(ReflectionItemView), "applied": c.integer(0, 9007199254740991)}, {"pendingId": c.string, "problem": c.string});
const TavrenReflectionConfigureRequest = c.object({"enabled": c.boolean}, {});
const TavrenReflectionTurn = c.object({"speaker": c.oneOf(["builder", "tavren"]), "text": c.string}, {});
const TavrenReflectionStartRequest = c.object({"callId": c.string, "turns": c.array(TavrenReflectionTurn)}, {});
const TavrenReflectionDecideRequest = c.object({"pendingId": c.string, "keep": c.array(c.string)}, {});
const VoiceContextRequest = c.object({"operation": c.string, "path": c.string}, {"query": c.string, "offset": c.integer(0, 65535), "start_line": c.integer(0, 4294967295), "line_count": c.integer(0, 255), "expected_version": c.string, "expected_root_version": c.string});
const WorkResolutionCandidate = c.object({"id": c.string, "description": c.string}, {});
const WorkResolutionRequest = c.object({"schema_version": c.integer(0, 255), "operation_id": c.string, "snapshot_id": c.string, "query": c.string, "candidates": c.array(WorkResolutionCandidate), "truncated": c.boolean}, {});
const WorkResolutionResponse = c.object({"schema_version": c.integer(0, 255), "operation_id": c.string, "snapshot_id": c.string, "status": c.oneOf(["none", "match", "ambiguous", "unavailable"]), "alternatives": c.unknown}, {"candidate_id": c.string, "confidence": c.number, "model": c.string});
const VoiceLiveSessionRequest = c.object({}, {});
const VoiceLiveSession = c.object({"value": c.string, "model": c.string, "websocketUrl": c.string}, {});
const VoiceLiveConnectRequest = c.object({"ticket": c.string}, {});
const VoiceLiveSocketReply = c.object({"socket": c.integer(0, 4294967295)}, {});
const VoiceLiveSendRequest = c.object({"socket": c.integer(0, 4294967295), "data": c.string}, {});
const VoiceLiveCloseRequest = c.object({"socket": c.integer(0, 4294967295)}, {});
const VoiceTavrenPromptWorkspace = c.object({"name": c.string, "path": c.string}, {"branch": c.string});
const VoiceEvidence = c.object({"id": c.string, "path": c.string, "excerpt": c.string}, {});
const VoiceContext = c.object({"schema_version": c.integer(0, 255), "context_version": c.string, "workspace_id": c.string, "target_id": c.string, "operation_id": c.string, "mode": c.string, "evidence": c.array(VoiceEvidence), "truncated": c.boolean}, {"runtime_id": c.string});
const VoiceTavrenPromptPane = c.object({}, {"title": c.string, "cwd": c.string, "recent_output": c.string});
const VoiceTavrenPromptPaneSummary = c.object({"ref": c.integer(0, 65535), "agent": c.string, "title": c.string, "activity": c.string}, {});
const VoiceTavrenPromptRequest = c.object({"request": c.string, "agent": c.string, "workspace": VoiceTavrenPromptWorkspace}, {"context": VoiceContext, "pane": VoiceTavrenPromptPane, "panes": c.array(VoiceTavrenPromptPaneSummary)});
const VoiceTavrenPromptResponse = c.object({"prompt": c.string}, {"notes": c.string});
const TelemetryPreferences = c.object({"diagnostics": c.boolean, "analytics": c.boolean}, {});
const TelemetryIdentityView = c.object({"revision": c.integer(0, 9007199254740991), "ready": c.boolean}, {"id": c.string});
const HistorySettings = c.object({"enabled": c.boolean, "totalRows": c.integer(-9007199254740991, 9007199254740991), "redactedCount": c.integer(-9007199254740991, 9007199254740991), "importedFromCorlith": c.boolean}, {});
const SetTerminalAssistEnabledRequest = c.object({"enabled": c.boolean}, {});
const ClearTerminalAssistHistoryRequest = c.object({"confirmedByBuilder": c.boolean}, {});
const ClearedTerminalHistory = c.object({"deletedRows": c.integer(-9007199254740991, 9007199254740991)}, {});
const TerminalHostReadRequest = c.object({"schemaVersion": c.integer(0, 65535)}, {});
const HostNotStarted = c.object({}, {});
const HostRunning = c.object({"pid": c.integer(-2147483648, 2147483647), "appVersion": c.string, "startedAtUnixMs": c.integer(0, 9007199254740991), "sessions": c.integer(0, 4294967295), "liveSessions": c.integer(0, 4294967295), "persistence": c.boolean, "mayDieWithApp": c.boolean, "draining": c.boolean}, {});
const HostInProcess = c.object({"reason": c.oneOf(["missing", "spawnFailed", "connectFailed", "storage", "disabled"])}, {});
const HostDisabled = c.object({}, {});
const HostStatus = c.tagged("mode", {"notStarted": HostNotStarted, "host": HostRunning, "inProcess": HostInProcess, "disabled": HostDisabled});
const HostGateView = c.object({"enabled": c.boolean, "reason": c.oneOf(["platformDefault", "builderSetting", "turnedOffRemotely"]), "platformDefault": c.boolean}, {"keepAgentsRunning": c.boolean});
const TerminalHostStatusView = c.object({"schemaVersion": c.integer(0, 65535), "status": HostStatus, "saveScrollback": c.boolean, "gate": HostGateView}, {});
const HostSessionView = c.object({"sessionId": c.string, "kind": c.string, "alive": c.boolean, "attached": c.boolean}, {"engine": c.string, "title": c.string, "workspaceId": c.string, "workspaceName": c.string, "folder": c.string, "startedAtUnixMs": c.integer(0, 9007199254740991), "exitCode": c.integer(-2147483648, 2147483647)});
const HostSessionList = c.object({"schemaVersion": c.integer(0, 65535), "sessions": c.array(HostSessionView)}, {});
const TerminalHostSessionKillRequest = c.object({"schemaVersion": c.integer(0, 65535), "sessionId": c.string, "confirmedByBuilder": c.boolean}, {});
const TerminalHostConfirmedRequest = c.object({"schemaVersion": c.integer(0, 65535), "confirmedByBuilder": c.boolean}, {});
const TerminalHostSwitchRequest = c.object({"schemaVersion": c.integer(0, 65535), "enabled": c.boolean}, {});
const ClearedHostScrollback = c.object({"schemaVersion": c.integer(0, 65535), "cleared": c.integer(0, 4294967295)}, {});
const LaunchWorkspaceSeatRequest = c.object({"engine": c.oneOf(["claude-code", "codex", "gemini", "open-code", "github-copilot", "cursor", "droid", "grok", "kimi", "aider", "amp", "antigravity", "deep-seek", "muse", "terminal"])}, {"startup": c.string, "label": c.string});
const LaunchWorkspaceTerminalsRequest = c.object({"workspaceId": c.string, "requestId": c.string, "seats": c.array(LaunchWorkspaceSeatRequest), "task": c.string, "columns": c.integer(0, 65535), "rows": c.integer(0, 65535), "confirmedByBuilder": c.boolean}, {});
const LaunchedWorkspaceTerminal = c.object({"index": c.integer(0, 255), "sessionId": c.string, "paneId": c.string, "engine": c.string, "displayName": c.string}, {"roleLabel": c.string, "workTitle": c.string});
const LaunchWorkspaceTerminalsReply = c.object({"requestId": c.string, "attachedToExisting": c.boolean, "slots": c.array(LaunchedWorkspaceTerminal)}, {});
const TerminalPreference2 = c.object({}, {});
const TerminalPreference3 = c.object({}, {});
const TerminalPreference4 = c.object({}, {});
const TerminalPreference5 = c.object({"distribution": c.string}, {});
const TerminalPreference = c.tagged("kind", {"default": TerminalPreference2, "powerShell": TerminalPreference3, "commandPrompt": TerminalPreference4, "wsl": TerminalPreference5});
const TerminalProfileList = c.object({"schemaVersion": c.integer(0, 65535), "profiles": c.array(TerminalPreference)}, {});
const StartTerminalRequest = c.object({"sessionId": c.string, "owner": c.unknown, "rows": c.integer(0, 65535), "columns": c.integer(0, 65535), "confirmedByBuilder": c.boolean}, {});
const TerminalBackendInfo = c.object({"backend": c.oneOf(["posix"])}, {"buildNumber": c.integer(0, 4294967295)});
const TerminalRestoreOutcome = c.object({"kind": c.oneOf(["reattached", "resumed", "resumedAtRoot", "startedFresh", "newShell"])}, {"reason": c.oneOf(["noConversation", "providerNotResumable", "noMessages", "beforeFirstReply", "archived", "ssh", "wsl", "namedAgent"])});
const TerminalStartResult = c.object({"sessionId": c.string, "attachedToExisting": c.boolean, "host": TerminalBackendInfo}, {"restore": TerminalRestoreOutcome, "shell": c.string});
const AttachTerminalRequest = c.object({"sessionId": c.string, "owner": c.unknown}, {});
const RestartAgentTerminalForAutopilotRequest = c.object({"oldSessionId": c.string, "newSessionId": c.string, "agentId": c.string, "paneId": c.string, "runId": c.string, "generation": c.integer(0, 65535), "prompt": c.string, "columns": c.integer(0, 65535), "rows": c.integer(0, 65535)}, {});
const ReadTerminalOutputRequest = c.object({"sessionId": c.string, "owner": c.unknown}, {});
const TerminalExitStatus = c.object({}, {"code": c.integer(-2147483648, 2147483647), "signal": c.string});
const UsageAccountKey2 = c.object({"agent": c.oneOf(["claude-code", "codex", "gemini", "open-code", "github-copilot", "cursor", "droid", "grok", "kimi", "aider", "amp", "antigravity", "deep-seek", "muse", "terminal"]), "id": c.string}, {});
const UsageAccountKey3 = c.object({"agent": c.oneOf(["claude-code", "codex", "gemini", "open-code", "github-copilot", "cursor", "droid", "grok", "kimi", "aider", "amp", "antigravity", "deep-seek", "muse", "terminal"]), "homeFingerprint": c.string}, {});
const UsageAccountKey = c.tagged("kind", {"managed": UsageAccountKey2, "external": UsageAccountKey3});
const UsageContext = c.object({}, {"usedPercent": c.number, "usedTokens": c.integer(0, 9007199254740991), "windowTokens": c.integer(0, 9007199254740991)});
const UsageSession = c.object({"costIsEstimate": c.boolean}, {"tokens": c.integer(0, 9007199254740991), "costUsd": c.number, "model": c.string});
const UsageWindow = c.object({"kind": c.oneOf(["fiveHour", "weekly", "other"]), "exhausted": c.boolean}, {"usedPercent": c.number, "resetsAt": c.integer(-9007199254740991, 9007199254740991), "windowMinutes": c.integer(0, 4294967295)});
const UsageCredits = c.object({"hasCredits": c.boolean, "unlimited": c.boolean}, {"balance": c.string});
const UsageReading = c.object({"agent": c.oneOf(["claude-code", "codex", "gemini", "open-code", "github-copilot", "cursor", "droid", "grok", "kimi", "aider", "amp", "antigravity", "deep-seek", "muse", "terminal"]), "account": UsageAccountKey, "windows": c.array(UsageWindow), "source": c.oneOf(["statusLine", "rollout", "appServer", "stream", "cache"]), "state": c.oneOf(["live", "stale", "resetPassed", "loading", "unsupported", "noPlanLimits", "unavailable"])}, {"plan": c.string, "credits": UsageCredits, "context": UsageContext, "session": UsageSession, "observedAt": c.integer(-9007199254740991, 9007199254740991)});
const PaneUsage = c.object({"account": UsageAccountKey, "unavailable": c.boolean}, {"context": UsageContext, "session": UsageSession, "reading": UsageReading});
const GhostView = c.object({"tail": c.string, "source": c.oneOf(["cwd", "project", "global"])}, {});
const TerminalReadView = c.object({"kind": c.oneOf(["output", "exited", "idle"])}, {"sequence": c.integer(0, 9007199254740991), "bytesBase64": c.string, "replay": c.boolean, "status": TerminalExitStatus, "turnStartedAtUnixMs": c.integer(-9007199254740991, 9007199254740991), "workTitle": c.string, "waitingForInput": c.boolean, "usage": PaneUsage, "assist": GhostView, "handedBack": TerminalExitStatus});
const WriteTerminalRequest = c.object({"sessionId": c.string, "owner": c.unknown, "input": c.string}, {});
const StageTerminalClipboardImageRequest = c.object({"sessionId": c.string, "owner": c.unknown, "format": c.unknown, "bytesBase64": c.string}, {});
const InsertTerminalDropPathsRequest = c.object({"sessionId": c.string, "owner": c.unknown, "paths": c.array(c.string)}, {});
const InsertTerminalFilesEntryRequest = c.object({"sessionId": c.string, "owner": c.unknown, "workspaceId": c.string, "resourceId": c.string, "entryId": c.string}, {});
const ResizeTerminalRequest = c.object({"sessionId": c.string, "owner": c.unknown, "columns": c.integer(0, 65535), "rows": c.integer(0, 65535)}, {});
const TerminateTerminalRequest = c.object({"sessionId": c.string, "owner": c.unknown}, {});
const TerminateTerminalReply = c.object({"terminated": c.boolean}, {});
const TicketCommentView = c.object({"author": c.string, "body": c.string, "createdAt": c.string, "id": c.string, "issueId": c.string, "revision": c.integer(0, 9007199254740991), "updatedAt": c.string}, {"parentId": c.string});
const TicketConnectionView = c.object({"createdAt": c.string, "id": c.string, "name": c.string, "readOnly": c.boolean}, {"revokedAt": c.string});
const TicketIssueView = c.object({"blocks": c.array(c.string), "createdAt": c.string, "description": c.string, "id": c.string, "labels": c.array(c.string), "priority": c.integer(0, 4294967295), "relatedTo": c.array(c.string), "revision": c.integer(0, 9007199254740991), "state": c.string, "title": c.string, "updatedAt": c.string, "uuid": c.string}, {"archivedAt": c.string, "assignee": c.string, "delegate": c.string, "dueDate": c.string, "duplicateOf": c.string, "parentId": c.string, "projectId": c.string});
const TicketNamedView = c.object({"createdAt": c.string, "description": c.string, "id": c.string, "name": c.string, "revision": c.integer(0, 9007199254740991), "updatedAt": c.string}, {});
const TicketBoardView = c.object({"comments": c.array(TicketCommentView), "connections": c.array(TicketConnectionView), "id": c.string, "issues": c.array(TicketIssueView), "labels": c.array(TicketNamedView), "name": c.string, "nextNumber": c.integer(0, 9007199254740991), "projects": c.array(TicketNamedView), "revision": c.integer(0, 9007199254740991), "schemaVersion": c.integer(0, 4294967295)}, {});
const TicketCall = c.object({"tool": c.oneOf(["get_workspace", "list_teams", "list_issue_statuses", "list_issue_labels", "list_projects", "list_actors", "get_project", "get_issue", "list_issues", "list_comments", "list_history", "save_issue", "save_comment", "save_project", "save_issue_label", "archive_issue", "restore_issue"]), "arguments": c.unknown}, {});
const TicketConnection = c.object({"name": c.string, "readOnly": c.boolean}, {});
const TicketServerLaunch = c.object({"args": c.array(c.string), "command": c.string}, {});
const TicketServers = c.object({"velmora-tickets": TicketServerLaunch}, {});
const TicketClientConfiguration = c.object({"mcpServers": TicketServers}, {});
const TicketRevoke = c.object({"id": c.string}, {});
const TicketHistoryRequest = c.object({"issueId": c.string}, {});
const TicketHistoryView = c.object({"action": c.string, "actor": c.string, "changes": c.unknown, "collection": c.string, "createdAt": c.string, "id": c.string, "recordId": c.string}, {"issueId": c.string});
const UsageMeterSubjectRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "threadId": c.string}, {});
const UsageSubject = c.object({"agent": c.oneOf(["claude-code", "codex", "gemini", "open-code", "github-copilot", "cursor", "droid", "grok", "kimi", "aider", "amp", "antigravity", "deep-seek", "muse", "terminal"])}, {"account": UsageAccountKey, "accountLabel": c.string});
const UsageMeterPollRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "sinceRevision": c.integer(0, 9007199254740991), "waitMs": c.integer(0, 9007199254740991)}, {});
const UsageMeterSnapshot = c.object({"schemaVersion": c.integer(0, 65535), "revision": c.integer(0, 9007199254740991), "readings": c.array(UsageReading)}, {});
const UsageMeterRefreshRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "account": UsageAccountKey, "reason": c.unknown}, {"threadId": c.string});
const UsageMeterRefresh = c.object({"refreshed": c.boolean}, {});
const VoiceInputAvailabilityRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535)}, {});
const VoiceInputAvailabilityView = c.object({"schemaVersion": c.integer(0, 65535), "state": c.string, "canRequestPermission": c.boolean, "canStart": c.boolean, "guidance": c.string}, {});
const VoiceInputPermissionRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "requestId": c.string}, {});
const AgentVoiceCreateRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "requestId": c.string, "desiredEngine": c.oneOf(["claude-code", "codex", "gemini", "open-code", "github-copilot", "cursor", "droid", "grok", "kimi", "aider", "amp", "antigravity", "deep-seek", "muse", "terminal"])}, {});
const VoiceCreateErrorView = c.object({"code": c.string, "message": c.string}, {});
const VoiceDraft = c.object({"name": c.string, "brief": c.string}, {});
const VoiceCreateView = c.object({"schemaVersion": c.integer(0, 65535), "requestId": c.string, "phase": c.string, "level": c.number, "transcript": c.string}, {"error": VoiceCreateErrorView, "draft": VoiceDraft});
const VoiceCreateRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "requestId": c.string}, {});
const ReadWorkspaceChangesRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "workspaceId": c.string}, {});
const ChangedFileView = c.object({"path": c.string, "status": c.oneOf(["modified", "added", "deleted", "renamed", "untracked", "conflicted"]), "staged": c.boolean, "unstaged": c.boolean}, {"oldPath": c.string});
const UpstreamCounts = c.object({"ahead": c.integer(0, 4294967295), "behind": c.integer(0, 4294967295)}, {});
const WorkspaceChangesView = c.object({"isRepo": c.boolean, "files": c.array(ChangedFileView), "workspacePrefix": c.string}, {"branch": c.string, "upstream": UpstreamCounts});
const ReadWorkspaceFileDiffRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "workspaceId": c.string, "path": c.string, "untracked": c.boolean}, {});
const DiffLine = c.object({"kind": c.oneOf(["context", "added", "removed", "hunk", "meta"]), "text": c.string}, {"oldNumber": c.integer(0, 4294967295), "newNumber": c.integer(0, 4294967295)});
const FileDiffView = c.object({"lines": c.array(DiffLine), "truncated": c.boolean}, {});
const WaitWorkspaceChangesRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "workspaceId": c.string, "generation": c.integer(0, 9007199254740991), "waitMs": c.integer(0, 9007199254740991)}, {});
const WorkTreeWatchView = c.object({"generation": c.integer(0, 9007199254740991), "watching": c.boolean}, {});
const StageWorkspaceChangesRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "workspaceId": c.string, "paths": c.array(c.string)}, {});
const StageAllWorkspaceChangesRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "workspaceId": c.string}, {});
const UnstageWorkspaceChangesRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "workspaceId": c.string, "paths": c.array(c.string)}, {});
const DiscardWorkspaceChangesRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "workspaceId": c.string, "paths": c.array(c.string)}, {});
const CommitWorkspaceChangesRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "workspaceId": c.string, "message": c.string, "stageAll": c.boolean}, {});
const PullWorkspaceChangesRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "workspaceId": c.string}, {});
const PushWorkspaceChangesRequest = c.object({"supportedSchemaVersion": c.integer(0, 65535), "workspaceId": c.string}, {});

export const commandArguments = {
  list_agent_arrangement: ["request"],
  set_agent_pinned: ["request"],
  move_agent: ["request"],
  create_agent: ["request"],
  list_agent_profiles: ["request"],
  load_agent_profile: ["request"],
  update_agent_profile: ["request"],
  delete_agent_profile: ["request"],
  load_agent_mind: ["request"],
  load_agent_skill: ["request"],
  write_agent_memory: ["request"],
  write_agent_skill: ["request"],
  remove_agent_skill: ["request"],
  list_agent_starters: ["request"],
  install_agent_starter: ["request"],
  draft_agent_with_ai: ["request"],
  cancel_agent_draft: ["request"],
  abandon_agent_draft: ["request"],
  retry_agent_draft_cleanup: ["request"],
  accept_agent_draft: ["request"],
  start_agent_install: ["request"],
  complete_agent_install: ["request"],
  reprobe_agent_availability: ["request"],
  plan_agent_install: ["request"],
  agent_install_open_docs: ["request"],
  agent_messaging_preference: [],
  set_agent_messaging_preference: ["request"],
  agent_message_inbox: ["request"],
  resume_prompt_get: ["request"],
  resume_prompt_answer: ["request"],
  agent_resume_preferences_get: ["request"],
  agent_resume_preferences_set: ["request"],
  agent_pane_history: ["request"],
  agent_pane_resume_choice: ["request"],
  get_agent_availability: ["request"],
  probe_agent_availability: ["request"],
  autopilot_next: ["request"],
  cancel_autopilot: ["request"],
  agent_usage_snapshot: [],
  agent_usage_save_card: ["request"],
  list_manual_worktrees: ["request"],
  create_manual_worktree: ["request"],
  recover_manual_worktree: ["request"],
  remove_manual_worktree: ["request"],
  app_quit_ready: ["request"],
  get_restore_summary: ["request"],
  set_app_menu_state: ["request"],
  update_configure: ["request"],
  update_check: [],
  update_download: [],
  update_progress: [],
  update_availability: [],
  update_restart: [],
  update_open_installer_download: [],
  native_updater_status: [],
  native_updater_install_now: [],
  auth_bootstrap: [],
  auth_snapshot: [],
  auth_prewarm_sign_in: [],
  auth_sign_in_diagnostics: [],
  auth_begin_sign_in: [],
  auth_cancel_sign_in: [],
  auth_reopen_sign_in: [],
  auth_sign_out: [],
  auth_open_signup: [],
  auth_open_privacy: [],
  auth_open_terms: [],
  create_browser_surface: ["request"],
  read_browser_surface: ["request"],
  navigate_browser_surface: ["request"],
  control_browser_surface: ["request"],
  update_browser_surface_presentation: ["request"],
  close_browser_surface: ["request"],
  pick_chat_attachments: ["request"],
  stage_chat_blob: ["request"],
  stage_dropped_chat_attachments: ["request"],
  release_chat_attachment: ["request"],
  list_chat_summaries: ["request"],
  load_chat_thread: ["request"],
  create_general_chat: ["request"],
  rename_chat_thread: ["request"],
  update_chat_configuration: ["request"],
  set_chat_thread_pinned: ["request"],
  list_chat_provider_models: ["request"],
  delete_chat_thread: ["request"],
  archive_chat_thread: ["request"],
  archive_agent_chat_thread: ["request"],
  list_archived_chats: ["request"],
  restore_archived_chat: ["request"],
  purge_archived_chat: ["request"],
  list_agent_chat_summaries: ["request"],
  list_agent_rail_activity: ["request"],
  list_live_chat_runs: ["request"],
  load_agent_chat_thread: ["request"],
  create_agent_chat: ["request"],
  rename_agent_chat_thread: ["request"],
  set_agent_chat_plan: ["request"],
  set_agent_chat_model: ["request"],
  delete_agent_chat_thread: ["request"],
  reorder_agent_chat_tabs: ["request"],
  load_thread_grid: ["request"],
  save_thread_grid: ["request"],
  start_chat_turn: ["request"],
  read_chat_turn_updates: ["request"],
  cancel_chat_turn: ["request"],
  respond_chat_approval: ["request"],
  start_agent_chat_turn: ["request"],
  read_agent_chat_turn_updates: ["request"],
  cancel_agent_chat_turn: ["request"],
  search_transcripts: ["request"],
  cancel_transcript_search: ["request"],
  claude_accounts: [],
  set_default_claude_account: ["request"],
  connect_claude_account: ["request"],
  disconnect_claude_account: ["request"],
  claude_sign_in_page: [],
  cancel_claude_sign_in: [],
  codex_accounts: [],
  set_default_codex_account: ["request"],
  connect_codex_account: ["request"],
  credits_balance: [],
  read_dictation_settings: ["request"],
  update_dictation_settings: ["request"],
  list_dictation_input_devices: ["request"],
  read_dictation_availability: ["request"],
  request_dictation_permission: ["request"],
  select_dictation_whisper_model: ["request"],
  preview_vocalyn_import: ["request"],
  apply_vocalyn_import: ["request"],
  start_dictation: ["request"],
  read_dictation: ["request"],
  stop_dictation: ["request"],
  cancel_dictation: ["request"],
  discord_presence_status: [],
  set_discord_presence: ["request"],
  sync_discord_presence: ["request"],
  open_external_link: ["request"],
  resolve_file_link: ["request"],
  load_files_drafts: ["request"],
  save_files_drafts: ["request"],
  ensure_files_resource: ["request"],
  list_files_directory: ["request"],
  read_files_text: ["request"],
  save_files_text: ["request"],
  read_files_preview: ["request"],
  close_files_resource: ["request"],
  hosted_service_settings: ["request"],
  save_hosted_service_settings: ["request"],
  keep_alive_status: [],
  set_keep_alive: ["request"],
  list_launch_presets: ["request"],
  save_launch_preset: ["request"],
  delete_launch_preset: ["request"],
  legacy_agent_sessions: ["request"],
  legacy_import_pick: ["request"],
  legacy_import_swift_profile: ["request"],
  legacy_import_apply: ["request"],
  legacy_swift_migration_status: ["request"],
  legacy_swift_migration_retry: ["request"],
  legacy_swift_migration_dismiss_notice: ["request"],
  legacy_swift_migration_scratchpad: ["request"],
  notifications_snapshot: ["request"],
  notifications_poll: ["request"],
  notifications_report_attention: ["request"],
  notifications_mark_read: ["request"],
  notifications_mark_reviewed: ["request"],
  notifications_mark_all_read: [],
  notifications_set_preferences: ["request"],
  notifications_request_authorization: [],
  notifications_refresh_authorization: [],
  notifications_open_system_settings: [],
  notifications_play_sample: [],
  plugin_connections: [],
  plugin_connection_action: ["request"],
  list_prompts: ["request"],
  save_prompt: ["request"],
  delete_prompt: ["request"],
  remote_status: [],
  remote_action: ["request"],
  list_routines: ["request"],
  create_routine: ["request"],
  update_routine: ["request"],
  set_routine_enabled: ["request"],
  run_routine_now: ["request"],
  delete_routine: ["request"],
  bootstrap: ["request"],
  save_shell_state: ["request"],
  add_workspace: ["request"],
  remove_workspace_from_list: ["request"],
  set_workspace_pinned: ["request"],
  move_workspace: ["request"],
  rename_workspace: ["request"],
  reveal_workspace: ["request"],
  copy_workspace_path: ["request"],
  connect_ssh_workspace: ["request"],
  reconnect_ssh_workspace: ["request"],
  load_workspace_layout: ["request"],
  save_workspace_layout: ["request"],
  task_execution_snapshot: [],
  task_execution_refresh: [],
  task_validate_selection: ["request"],
  task_execute: ["request"],
  task_control: ["request"],
  task_execution_clear_error: [],
  tavren_persona_get: [],
  tavren_persona_update: ["request"],
  tavren_memory_read: [],
  tavren_memory_remember: ["request"],
  tavren_memory_replace: ["request"],
  tavren_memory_forget: ["request"],
  tavren_memory_forget_all: ["request"],
  tavren_journal_record: ["request"],
  tavren_memory_reveal: [],
  tavren_reflection_get: [],
  tavren_reflection_configure: ["request"],
  tavren_reflection_start: ["request"],
  tavren_reflection_decide: ["request"],
  tavren_reflection_cancel: [],
  voice_context_read: ["workspaceId", "request"],
  voice_resolve_work: ["request"],
  voice_live_session: ["request"],
  voice_live_connect: ["request", "events"],
  voice_live_send: ["request"],
  voice_live_close: ["request"],
  voice_tavren_prompt: ["workspaceId", "request"],
  telemetry_preferences: [],
  telemetry_set_preferences: ["preferences"],
  telemetry_identity: [],
  terminal_assist_settings: [],
  set_terminal_assist_enabled: ["request"],
  clear_terminal_assist_history: ["request"],
  terminal_host_status: ["request"],
  terminal_host_sessions_list: ["request"],
  terminal_host_session_kill: ["request"],
  terminal_host_restart: ["request"],
  terminal_host_set_persistence: ["request"],
  terminal_host_set_keep_agents_running: ["request"],
  terminal_host_clear_scrollback: ["request"],
  launch_workspace_terminals: ["request"],
  list_terminal_profiles: [],
  start_terminal: ["request"],
  attach_terminal: ["request"],
  restart_agent_terminal_for_autopilot: ["request"],
  read_terminal_output: ["request"],
  write_terminal: ["request"],
  stage_terminal_clipboard_image: ["request"],
  insert_terminal_drop_paths: ["request"],
  insert_terminal_files_entry: ["request"],
  resize_terminal: ["request"],
  terminate_terminal: ["request"],
  ticket_snapshot: [],
  ticket_call: ["request"],
  ticket_connect: ["request"],
  ticket_configuration: ["request"],
  ticket_revoke: ["request"],
  ticket_recover: [],
  ticket_history: ["request"],
  usage_meter_subject: ["request"],
  usage_meter_poll: ["request"],
  usage_meter_refresh: ["request"],
  read_agent_voice_input_availability: ["request"],
  request_agent_voice_input_permission: ["request"],
  start_agent_voice_create: ["request"],
  read_agent_voice_create: ["request"],
  stop_agent_voice_create: ["request"],
  cancel_agent_voice_create: ["request"],
  read_workspace_changes: ["request"],
  read_workspace_file_diff: ["request"],
  wait_workspace_changes: ["request"],
  stage_workspace_changes: ["request"],
  stage_all_workspace_changes: ["request"],
  unstage_workspace_changes: ["request"],
  discard_workspace_changes: ["request"],
  commit_workspace_changes: ["request"],
  pull_workspace_changes: ["request"],
  push_workspace_changes: ["request"],
  "plugin:event|listen": ["event"],
  "plugin:event|unlisten": ["event"],
  "plugin:window|close": [],
  "plugin:window|internal_toggle_maximize": [],
  "plugin:window|is_maximized": [],
  "plugin:window|minimize": [],
  "plugin:window|request_user_attention": ["value"],
  "plugin:window|start_dragging": [],
  "plugin:window|toggle_maximize": [],
} as const;
export type CommandName = keyof typeof commandArguments;

export const commandRequests = {
  list_agent_arrangement: { request: ListAgentArrangementRequest },
  set_agent_pinned: { request: SetAgentPinnedRequest },
  move_agent: { request: MoveAgentRequest },
  create_agent: { request: CreateAgentRequest },
  list_agent_profiles: { request: ListAgentProfilesRequest },
  load_agent_profile: { request: LoadAgentProfileRequest },
  update_agent_profile: { request: UpdateAgentProfileRequest },
  delete_agent_profile: { request: DeleteAgentProfileRequest },
  load_agent_mind: { request: LoadAgentMindRequest },
  load_agent_skill: { request: LoadAgentSkillRequest },
  write_agent_memory: { request: WriteAgentMemoryRequest },
  write_agent_skill: { request: WriteAgentSkillRequest },
  remove_agent_skill: { request: RemoveAgentSkillRequest },
  list_agent_starters: { request: ListAgentStartersRequest },
  install_agent_starter: { request: InstallAgentStarterRequest },
  draft_agent_with_ai: { request: CreateAgentDraftRequest },
  cancel_agent_draft: { request: AgentDraftRequest },
  abandon_agent_draft: { request: AgentDraftRequest },
  retry_agent_draft_cleanup: { request: RetryAgentDraftCleanupRequest },
  accept_agent_draft: { request: AcceptAgentDraftRequest },
  start_agent_install: { request: StartAgentInstallRequest },
  complete_agent_install: { request: CompleteAgentInstallRequest },
  reprobe_agent_availability: { request: ReprobeAgentAvailabilityRequest },
  plan_agent_install: { request: PlanAgentInstallRequest },
  agent_install_open_docs: { request: AgentDocsLinkRequest },
  agent_messaging_preference: {},
  set_agent_messaging_preference: { request: AgentMessagingPreferenceRequest },
  agent_message_inbox: { request: AgentInboxRequest },
  resume_prompt_get: { request: ResumePromptGetRequest },
  resume_prompt_answer: { request: ResumePromptAnswerRequest },
  agent_resume_preferences_get: { request: AgentResumePreferencesGetRequest },
  agent_resume_preferences_set: { request: AgentResumePreferencesSetRequest },
  agent_pane_history: { request: AgentPaneHistoryRequest },
  agent_pane_resume_choice: { request: AgentPaneResumeChoiceRequest },
  get_agent_availability: { request: ProbeAgentAvailabilityRequest },
  probe_agent_availability: { request: ProbeAgentAvailabilityRequest },
  autopilot_next: { request: AutopilotCommandRequest },
  cancel_autopilot: { request: CancelAutopilotRequest },
  agent_usage_snapshot: {},
  agent_usage_save_card: { request: c.unknown },
  list_manual_worktrees: { request: ListManualWorktreesRequest },
  create_manual_worktree: { request: CreateManualWorktreeRequest },
  recover_manual_worktree: { request: ManualWorktreeLaneRequest },
  remove_manual_worktree: { request: ManualWorktreeLaneRequest },
  app_quit_ready: { request: AppQuitReadyRequest },
  get_restore_summary: { request: RestoreSummaryRequest },
  set_app_menu_state: { request: MenuStateRequest },
  update_configure: { request: UpdateConfiguration },
  update_check: {},
  update_download: {},
  update_progress: {},
  update_availability: {},
  update_restart: {},
  update_open_installer_download: {},
  native_updater_status: {},
  native_updater_install_now: {},
  auth_bootstrap: {},
  auth_snapshot: {},
  auth_prewarm_sign_in: {},
  auth_sign_in_diagnostics: {},
  auth_begin_sign_in: {},
  auth_cancel_sign_in: {},
  auth_reopen_sign_in: {},
  auth_sign_out: {},
  auth_open_signup: {},
  auth_open_privacy: {},
  auth_open_terms: {},
  create_browser_surface: { request: CreateBrowserSurfaceRequest },
  read_browser_surface: { request: ReadBrowserSurfaceRequest },
  navigate_browser_surface: { request: NavigateBrowserSurfaceRequest },
  control_browser_surface: { request: ControlBrowserSurfaceRequest },
  update_browser_surface_presentation: { request: UpdateBrowserSurfacePresentationRequest },
  close_browser_surface: { request: CloseBrowserSurfaceRequest },
  pick_chat_attachments: { request: PickChatAttachmentsRequest },
  stage_chat_blob: { request: StageChatBlobRequest },
  stage_dropped_chat_attachments: { request: StageDroppedChatAttachmentsRequest },
  release_chat_attachment: { request: ReleaseChatAttachmentRequest },
  list_chat_summaries: { request: ListChatSummariesRequest },
  load_chat_thread: { request: LoadChatThreadRequest },
  create_general_chat: { request: CreateGeneralChatRequest },
  rename_chat_thread: { request: RenameChatThreadRequest },
  update_chat_configuration: { request: UpdateChatConfigurationRequest },
  set_chat_thread_pinned: { request: SetChatThreadPinnedRequest },
  list_chat_provider_models: { request: ListChatProviderModelsRequest },
  delete_chat_thread: { request: DeleteChatThreadRequest },
  archive_chat_thread: { request: DeleteChatThreadRequest },
  archive_agent_chat_thread: { request: DeleteAgentChatThreadRequest },
  list_archived_chats: { request: ListArchivedChatsRequest },
  restore_archived_chat: { request: ArchivedChatMutationRequest },
  purge_archived_chat: { request: ArchivedChatMutationRequest },
  list_agent_chat_summaries: { request: ListAgentChatSummariesRequest },
  list_agent_rail_activity: { request: ListChatSummariesRequest },
  list_live_chat_runs: { request: ListLiveChatRunsRequest },
  load_agent_chat_thread: { request: LoadAgentChatThreadRequest },
  create_agent_chat: { request: CreateAgentChatRequest },
  rename_agent_chat_thread: { request: RenameAgentChatThreadRequest },
  set_agent_chat_plan: { request: SetAgentChatPlanRequest },
  set_agent_chat_model: { request: SetAgentChatModelRequest },
  delete_agent_chat_thread: { request: DeleteAgentChatThreadRequest },
  reorder_agent_chat_tabs: { request: ReorderAgentChatTabsRequest },
  load_thread_grid: { request: LoadThreadGridRequest },
  save_thread_grid: { request: SaveThreadGridRequest },
  start_chat_turn: { request: StartChatTurnRequest },
  read_chat_turn_updates: { request: ReadChatTurnUpdatesRequest },
  cancel_chat_turn: { request: CancelChatTurnRequest },
  respond_chat_approval: { request: RespondChatApprovalRequest },
  start_agent_chat_turn: { request: StartAgentChatTurnRequest },
  read_agent_chat_turn_updates: { request: ReadAgentChatTurnUpdatesRequest },
  cancel_agent_chat_turn: { request: CancelAgentChatTurnRequest },
  search_transcripts: { request: TranscriptSearchRequest },
  cancel_transcript_search: { request: CancelTranscriptSearchRequest },
  claude_accounts: {},
  set_default_claude_account: { request: AccountDefaultRequest },
  connect_claude_account: { request: AccountDefaultRequest },
  disconnect_claude_account: { request: AccountDefaultRequest },
  claude_sign_in_page: {},
  cancel_claude_sign_in: {},
  codex_accounts: {},
  set_default_codex_account: { request: AccountDefaultRequest },
  connect_codex_account: { request: AccountDefaultRequest },
  credits_balance: {},
  read_dictation_settings: { request: ReadDictationSettingsRequest },
  update_dictation_settings: { request: UpdateDictationSettingsRequest },
  list_dictation_input_devices: { request: DictationReadRequest },
  read_dictation_availability: { request: DictationReadRequest },
  request_dictation_permission: { request: DictationTakeRequest },
  select_dictation_whisper_model: { request: DictationReadRequest },
  preview_vocalyn_import: { request: PreviewRequest },
  apply_vocalyn_import: { request: ApplyRequest },
  start_dictation: { request: DictationTakeRequest },
  read_dictation: { request: DictationTakeRequest },
  stop_dictation: { request: DictationTakeRequest },
  cancel_dictation: { request: DictationTakeRequest },
  discord_presence_status: {},
  set_discord_presence: { request: SetPresenceRequest },
  sync_discord_presence: { request: SyncPresenceRequest },
  open_external_link: { request: OpenExternalLinkRequest },
  resolve_file_link: { request: ResolveFileLinkRequest },
  load_files_drafts: { request: LoadFilesDraftsRequest },
  save_files_drafts: { request: SaveFilesDraftsRequest },
  ensure_files_resource: { request: EnsureFilesResourceRequest },
  list_files_directory: { request: ListFilesDirectoryRequest },
  read_files_text: { request: ReadFilesTextRequest },
  save_files_text: { request: SaveFilesTextRequest },
  read_files_preview: { request: ReadFilesTextRequest },
  close_files_resource: { request: CloseFilesResourceRequest },
  hosted_service_settings: { request: HostedServiceSettingsRequest },
  save_hosted_service_settings: { request: SaveHostedServiceSettingsRequest },
  keep_alive_status: {},
  set_keep_alive: { request: SetKeepAliveRequest },
  list_launch_presets: { request: ListLaunchPresetsRequest },
  save_launch_preset: { request: SaveLaunchPresetRequest },
  delete_launch_preset: { request: DeleteLaunchPresetRequest },
  legacy_agent_sessions: { request: LegacyAgentSessionsRequest },
  legacy_import_pick: { request: LegacyImportPickRequest },
  legacy_import_swift_profile: { request: LegacyImportPickRequest },
  legacy_import_apply: { request: LegacyImportApplyRequest },
  legacy_swift_migration_status: { request: LegacySwiftMigrationRequest },
  legacy_swift_migration_retry: { request: LegacySwiftMigrationRequest },
  legacy_swift_migration_dismiss_notice: { request: LegacySwiftMigrationRequest },
  legacy_swift_migration_scratchpad: { request: LegacySwiftMigrationRequest },
  notifications_snapshot: { request: NotificationsSnapshotRequest },
  notifications_poll: { request: NotificationsPollRequest },
  notifications_report_attention: { request: NotificationsAttentionRequest },
  notifications_mark_read: { request: NotificationsMarkReadRequest },
  notifications_mark_reviewed: { request: NotificationsMarkReviewedRequest },
  notifications_mark_all_read: {},
  notifications_set_preferences: { request: NotificationPreferencePatch },
  notifications_request_authorization: {},
  notifications_refresh_authorization: {},
  notifications_open_system_settings: {},
  notifications_play_sample: {},
  plugin_connections: {},
  plugin_connection_action: { request: PluginConnectionRequest },
  list_prompts: { request: ListPromptsRequest },
  save_prompt: { request: SavePromptRequest },
  delete_prompt: { request: DeletePromptRequest },
  remote_status: {},
  remote_action: { request: RemoteAction },
  list_routines: { request: ListRoutinesRequest },
  create_routine: { request: CreateRoutineRequest },
  update_routine: { request: UpdateRoutineRequest },
  set_routine_enabled: { request: SetRoutineEnabledRequest },
  run_routine_now: { request: RunRoutineNowRequest },
  delete_routine: { request: DeleteRoutineRequest },
  bootstrap: { request: BootstrapRequest },
  save_shell_state: { request: SaveShellStateRequest },
  add_workspace: { request: AddWorkspaceRequest },
  remove_workspace_from_list: { request: WorkspaceFolderRequest },
  set_workspace_pinned: { request: SetWorkspacePinnedRequest },
  move_workspace: { request: MoveWorkspaceRequest },
  rename_workspace: { request: RenameWorkspaceRequest },
  reveal_workspace: { request: WorkspaceFolderRequest },
  copy_workspace_path: { request: CopyWorkspacePathRequest },
  connect_ssh_workspace: { request: ConnectSshWorkspaceRequest },
  reconnect_ssh_workspace: { request: ReconnectSshWorkspaceRequest },
  load_workspace_layout: { request: LoadWorkspaceLayoutRequest },
  save_workspace_layout: { request: SaveWorkspaceLayoutRequest },
  task_execution_snapshot: {},
  task_execution_refresh: {},
  task_validate_selection: { request: TaskSelectionRequest },
  task_execute: { request: TaskExecuteRequest },
  task_control: { request: TaskControlRequest },
  task_execution_clear_error: {},
  tavren_persona_get: {},
  tavren_persona_update: { request: TavrenPersonaUpdateRequest },
  tavren_memory_read: {},
  tavren_memory_remember: { request: TavrenMemoryRememberRequest },
  tavren_memory_replace: { request: TavrenMemoryReplaceRequest },
  tavren_memory_forget: { request: TavrenMemoryForgetRequest },
  tavren_memory_forget_all: { request: TavrenMemoryForgetAllRequest },
  tavren_journal_record: { request: TavrenJournalRecordRequest },
  tavren_memory_reveal: {},
  tavren_reflection_get: {},
  tavren_reflection_configure: { request: TavrenReflectionConfigureRequest },
  tavren_reflection_start: { request: TavrenReflectionStartRequest },
  tavren_reflection_decide: { request: TavrenReflectionDecideRequest },
  tavren_reflection_cancel: {},
  voice_context_read: { workspaceId: c.string, request: VoiceContextRequest },
  voice_resolve_work: { request: WorkResolutionRequest },
  voice_live_session: { request: VoiceLiveSessionRequest },
  voice_live_connect: { request: VoiceLiveConnectRequest, events: c.string },
  voice_live_send: { request: VoiceLiveSendRequest },
  voice_live_close: { request: VoiceLiveCloseRequest },
  voice_tavren_prompt: { workspaceId: c.string, request: VoiceTavrenPromptRequest },
  telemetry_preferences: {},
  telemetry_set_preferences: { preferences: TelemetryPreferences },
  telemetry_identity: {},
  terminal_assist_settings: {},
  set_terminal_assist_enabled: { request: SetTerminalAssistEnabledRequest },
  clear_terminal_assist_history: { request: ClearTerminalAssistHistoryRequest },
  terminal_host_status: { request: TerminalHostReadRequest },
  terminal_host_sessions_list: { request: TerminalHostReadRequest },
  terminal_host_session_kill: { request: TerminalHostSessionKillRequest },
  terminal_host_restart: { request: TerminalHostConfirmedRequest },
  terminal_host_set_persistence: { request: TerminalHostSwitchRequest },
  terminal_host_set_keep_agents_running: { request: TerminalHostSwitchRequest },
  terminal_host_clear_scrollback: { request: TerminalHostConfirmedRequest },
  launch_workspace_terminals: { request: LaunchWorkspaceTerminalsRequest },
  list_terminal_profiles: {},
  start_terminal: { request: StartTerminalRequest },
  attach_terminal: { request: AttachTerminalRequest },
  restart_agent_terminal_for_autopilot: { request: RestartAgentTerminalForAutopilotRequest },
  read_terminal_output: { request: ReadTerminalOutputRequest },
  write_terminal: { request: WriteTerminalRequest },
  stage_terminal_clipboard_image: { request: StageTerminalClipboardImageRequest },
  insert_terminal_drop_paths: { request: InsertTerminalDropPathsRequest },
  insert_terminal_files_entry: { request: InsertTerminalFilesEntryRequest },
  resize_terminal: { request: ResizeTerminalRequest },
  terminate_terminal: { request: TerminateTerminalRequest },
  ticket_snapshot: {},
  ticket_call: { request: TicketCall },
  ticket_connect: { request: TicketConnection },
  ticket_configuration: { request: TicketRevoke },
  ticket_revoke: { request: TicketRevoke },
  ticket_recover: {},
  ticket_history: { request: TicketHistoryRequest },
  usage_meter_subject: { request: UsageMeterSubjectRequest },
  usage_meter_poll: { request: UsageMeterPollRequest },
  usage_meter_refresh: { request: UsageMeterRefreshRequest },
  read_agent_voice_input_availability: { request: VoiceInputAvailabilityRequest },
  request_agent_voice_input_permission: { request: VoiceInputPermissionRequest },
  start_agent_voice_create: { request: AgentVoiceCreateRequest },
  read_agent_voice_create: { request: VoiceCreateRequest },
  stop_agent_voice_create: { request: VoiceCreateRequest },
  cancel_agent_voice_create: { request: VoiceCreateRequest },
  read_workspace_changes: { request: ReadWorkspaceChangesRequest },
  read_workspace_file_diff: { request: ReadWorkspaceFileDiffRequest },
  wait_workspace_changes: { request: WaitWorkspaceChangesRequest },
  stage_workspace_changes: { request: StageWorkspaceChangesRequest },
  stage_all_workspace_changes: { request: StageAllWorkspaceChangesRequest },
  unstage_workspace_changes: { request: UnstageWorkspaceChangesRequest },
  discard_workspace_changes: { request: DiscardWorkspaceChangesRequest },
  commit_workspace_changes: { request: CommitWorkspaceChangesRequest },
  pull_workspace_changes: { request: PullWorkspaceChangesRequest },
  push_workspace_changes: { request: PushWorkspaceChangesRequest },
  "plugin:event|listen": { event: c.string },
  "plugin:event|unlisten": { event: c.string },
  "plugin:window|close": {},
  "plugin:window|internal_toggle_maximize": {},
  "plugin:window|is_maximized": {},
  "plugin:window|minimize": {},
  "plugin:window|request_user_attention": { value: c.unknown },
  "plugin:window|start_dragging": {},
  "plugin:window|toggle_maximize": {},
} as const;

export const commandReplies = {
  list_agent_arrangement: c.array(ArrangedAgentSummary),
  set_agent_pinned: c.array(ArrangedAgentSummary),
  move_agent: c.array(ArrangedAgentSummary),
  create_agent: AgentSummary,
  list_agent_profiles: c.array(AgentProfileView),
  load_agent_profile: AgentProfileView,
  update_agent_profile: AgentProfileView,
  delete_agent_profile: AgentDeletion,
  load_agent_mind: AgentMindSnapshot,
  load_agent_skill: AgentSkillView,
  write_agent_memory: AgentMindSnapshot,
  write_agent_skill: AgentMindSnapshot,
  remove_agent_skill: SkillRemovalView,
  list_agent_starters: c.array(AgentStarterView),
  install_agent_starter: StarterInstallView,
  draft_agent_with_ai: AgentDraftView,
  cancel_agent_draft: c.isNull,
  abandon_agent_draft: c.isNull,
  retry_agent_draft_cleanup: c.isNull,
  accept_agent_draft: AgentSummary,
  start_agent_install: AgentInstallStartView,
  complete_agent_install: AgentInstallCompleteView,
  reprobe_agent_availability: AgentAvailabilityView,
  plan_agent_install: AgentInstallPlanView,
  agent_install_open_docs: c.isNull,
  agent_messaging_preference: AgentMessagingPreference,
  set_agent_messaging_preference: AgentMessagingPreference,
  agent_message_inbox: AgentInboxPage,
  resume_prompt_get: ResumePrompt,
  resume_prompt_answer: ResumePrompt,
  agent_resume_preferences_get: AgentResumePreferences,
  agent_resume_preferences_set: AgentResumePreferences,
  agent_pane_history: AgentPaneHistory,
  agent_pane_resume_choice: AgentPaneResumeChoice,
  get_agent_availability: AgentAvailabilityView,
  probe_agent_availability: AgentAvailabilityView,
  autopilot_next: AutopilotDecision,
  cancel_autopilot: c.isNull,
  agent_usage_snapshot: AgentUsageSnapshot,
  agent_usage_save_card: c.nullable(c.string),
  list_manual_worktrees: ManualWorktreesView,
  create_manual_worktree: ManualWorktreesView,
  recover_manual_worktree: ManualWorktreesView,
  remove_manual_worktree: ManualWorktreesView,
  app_quit_ready: c.isNull,
  get_restore_summary: c.unknown,
  set_app_menu_state: c.isNull,
  update_configure: UpdateConfigurationView,
  update_check: UpdateStatusView,
  update_download: UpdateStatusView,
  update_progress: UpdateProgressView,
  update_availability: UpdateAvailabilityView,
  update_restart: c.string,
  update_open_installer_download: c.isNull,
  native_updater_status: c.unknown,
  native_updater_install_now: c.unknown,
  auth_bootstrap: AuthSnapshotView,
  auth_snapshot: AuthSnapshotView,
  auth_prewarm_sign_in: AuthSnapshotView,
  auth_sign_in_diagnostics: AuthDiagnosticsView,
  auth_begin_sign_in: AuthSnapshotView,
  auth_cancel_sign_in: AuthSnapshotView,
  auth_reopen_sign_in: AuthSnapshotView,
  auth_sign_out: AuthSnapshotView,
  auth_open_signup: AuthSnapshotView,
  auth_open_privacy: AuthSnapshotView,
  auth_open_terms: AuthSnapshotView,
  create_browser_surface: BrowserSurfaceView,
  read_browser_surface: BrowserSurfaceView,
  navigate_browser_surface: BrowserSurfaceView,
  control_browser_surface: BrowserSurfaceView,
  update_browser_surface_presentation: BrowserSurfaceView,
  close_browser_surface: BrowserSurfaceClosed,
  pick_chat_attachments: c.array(ChatAttachmentView),
  stage_chat_blob: ChatAttachmentView,
  stage_dropped_chat_attachments: c.array(ChatAttachmentView),
  release_chat_attachment: c.isNull,
  list_chat_summaries: ChatHistoryView,
  load_chat_thread: ChatThreadView,
  create_general_chat: ChatThreadView,
  rename_chat_thread: ChatThreadView,
  update_chat_configuration: ChatThreadView,
  set_chat_thread_pinned: ChatThreadView,
  list_chat_provider_models: ChatProviderModelsView,
  delete_chat_thread: ChatRemovalView,
  archive_chat_thread: ChatRemovalView,
  archive_agent_chat_thread: ChatRemovalView,
  list_archived_chats: c.array(ArchivedChatEntry),
  restore_archived_chat: c.isNull,
  purge_archived_chat: c.isNull,
  list_agent_chat_summaries: ChatHistoryView,
  list_agent_rail_activity: c.array(AgentRailActivity),
  list_live_chat_runs: c.array(LiveChatRun),
  load_agent_chat_thread: ChatThreadView,
  create_agent_chat: ChatThreadView,
  rename_agent_chat_thread: ChatThreadView,
  set_agent_chat_plan: ChatThreadView,
  set_agent_chat_model: ChatThreadView,
  delete_agent_chat_thread: ChatRemovalView,
  reorder_agent_chat_tabs: c.isNull,
  load_thread_grid: ThreadGridReply,
  save_thread_grid: c.isNull,
  start_chat_turn: ChatTurnStartView,
  read_chat_turn_updates: ChatTurnUpdatesView,
  cancel_chat_turn: c.isNull,
  respond_chat_approval: c.unknown,
  start_agent_chat_turn: ChatTurnStartView,
  read_agent_chat_turn_updates: ChatTurnUpdatesView,
  cancel_agent_chat_turn: c.isNull,
  search_transcripts: TranscriptSearchPage,
  cancel_transcript_search: c.boolean,
  claude_accounts: AccountList,
  set_default_claude_account: c.isNull,
  connect_claude_account: c.isNull,
  disconnect_claude_account: ClaudeSignOut,
  claude_sign_in_page: ClaudeSignInPage,
  cancel_claude_sign_in: c.isNull,
  codex_accounts: AccountList,
  set_default_codex_account: c.isNull,
  connect_codex_account: c.isNull,
  credits_balance: CreditBalance,
  read_dictation_settings: c.unknown,
  update_dictation_settings: c.unknown,
  list_dictation_input_devices: DictationDeviceCatalogView,
  read_dictation_availability: DictationAvailabilityView,
  request_dictation_permission: DictationAvailabilityView,
  select_dictation_whisper_model: DictationAvailabilityView,
  preview_vocalyn_import: PreviewView,
  apply_vocalyn_import: VoiceImportOutcome,
  start_dictation: DictationSnapshotView,
  read_dictation: DictationSnapshotView,
  stop_dictation: c.isNull,
  cancel_dictation: c.isNull,
  discord_presence_status: PresenceView,
  set_discord_presence: PresenceView,
  sync_discord_presence: PresenceView,
  open_external_link: c.isNull,
  resolve_file_link: ResolvedFileLinkView,
  load_files_drafts: FilesDraftDocument,
  save_files_drafts: FilesDraftDocument,
  ensure_files_resource: FilesResourceView,
  list_files_directory: FilesListingView,
  read_files_text: FilesTextView,
  save_files_text: FilesTextView,
  read_files_preview: FilesPreviewView,
  close_files_resource: FilesResourceClosed,
  hosted_service_settings: HostedServiceSettingsView,
  save_hosted_service_settings: HostedServiceSettingsView,
  keep_alive_status: KeepAliveView,
  set_keep_alive: c.isNull,
  list_launch_presets: LaunchPresetsView,
  save_launch_preset: LaunchPresetsView,
  delete_launch_preset: LaunchPresetsView,
  legacy_agent_sessions: LegacyAgentSessions,
  legacy_import_pick: c.nullable(LegacyImportPreview),
  legacy_import_swift_profile: c.nullable(LegacyImportPreview),
  legacy_import_apply: LegacyImportPreview,
  legacy_swift_migration_status: LegacySwiftMigrationStatus,
  legacy_swift_migration_retry: LegacySwiftMigrationStatus,
  legacy_swift_migration_dismiss_notice: LegacySwiftMigrationStatus,
  legacy_swift_migration_scratchpad: LegacySwiftScratchpad,
  notifications_snapshot: c.unknown,
  notifications_poll: c.unknown,
  notifications_report_attention: c.unknown,
  notifications_mark_read: c.unknown,
  notifications_mark_reviewed: c.unknown,
  notifications_mark_all_read: c.unknown,
  notifications_set_preferences: c.unknown,
  notifications_request_authorization: c.unknown,
  notifications_refresh_authorization: c.unknown,
  notifications_open_system_settings: c.isNull,
  notifications_play_sample: c.isNull,
  plugin_connections: c.array(PluginConnection),
  plugin_connection_action: c.isNull,
  list_prompts: PromptLibrary,
  save_prompt: PromptLibrary,
  delete_prompt: PromptLibrary,
  remote_status: RemoteStatus,
  remote_action: RemoteStatus,
  list_routines: RoutineCollectionView,
  create_routine: RoutineCollectionView,
  update_routine: RoutineCollectionView,
  set_routine_enabled: RoutineCollectionView,
  run_routine_now: RunRoutineNowView,
  delete_routine: DeleteRoutineView,
  bootstrap: BootstrapReply,
  save_shell_state: c.isNull,
  add_workspace: c.nullable(WorkspaceSummary),
  remove_workspace_from_list: c.boolean,
  set_workspace_pinned: c.array(WorkspaceSummary),
  move_workspace: c.array(WorkspaceSummary),
  rename_workspace: c.array(WorkspaceSummary),
  reveal_workspace: c.isNull,
  copy_workspace_path: c.string,
  connect_ssh_workspace: c.nullable(WorkspaceSummary),
  reconnect_ssh_workspace: WorkspaceSummary,
  load_workspace_layout: WorkspaceLayoutReply,
  save_workspace_layout: c.isNull,
  task_execution_snapshot: TaskExecutionSnapshot,
  task_execution_refresh: TaskExecutionSnapshot,
  task_validate_selection: c.unknown,
  task_execute: TaskExecution,
  task_control: TaskExecution,
  task_execution_clear_error: TaskExecutionSnapshot,
  tavren_persona_get: TavrenPersonaView,
  tavren_persona_update: TavrenPersonaView,
  tavren_memory_read: TavrenMemoryView,
  tavren_memory_remember: TavrenMemoryView,
  tavren_memory_replace: TavrenMemoryView,
  tavren_memory_forget: TavrenForgetView,
  tavren_memory_forget_all: TavrenMemoryView,
  tavren_journal_record: TavrenMemoryView,
  tavren_memory_reveal: c.isNull,
  tavren_reflection_get: ReflectionView,
  tavren_reflection_configure: ReflectionView,
  tavren_reflection_start: ReflectionView,
  tavren_reflection_decide: ReflectionView,
  tavren_reflection_cancel: c.isNull,
  voice_context_read: c.unknown,
  voice_resolve_work: WorkResolutionResponse,
  voice_live_session: VoiceLiveSession,
  voice_live_connect: VoiceLiveSocketReply,
  voice_live_send: c.isNull,
  voice_live_close: c.isNull,
  voice_tavren_prompt: VoiceTavrenPromptResponse,
  telemetry_preferences: TelemetryPreferences,
  telemetry_set_preferences: TelemetryPreferences,
  telemetry_identity: TelemetryIdentityView,
  terminal_assist_settings: HistorySettings,
  set_terminal_assist_enabled: HistorySettings,
  clear_terminal_assist_history: ClearedTerminalHistory,
  terminal_host_status: TerminalHostStatusView,
  terminal_host_sessions_list: HostSessionList,
  terminal_host_session_kill: c.isNull,
  terminal_host_restart: TerminalHostStatusView,
  terminal_host_set_persistence: TerminalHostStatusView,
  terminal_host_set_keep_agents_running: TerminalHostStatusView,
  terminal_host_clear_scrollback: ClearedHostScrollback,
  launch_workspace_terminals: LaunchWorkspaceTerminalsReply,
  list_terminal_profiles: TerminalProfileList,
  start_terminal: TerminalStartResult,
  attach_terminal: c.nullable(TerminalStartResult),
  restart_agent_terminal_for_autopilot: TerminalStartResult,
  read_terminal_output: TerminalReadView,
  write_terminal: c.isNull,
  stage_terminal_clipboard_image: c.isNull,
  insert_terminal_drop_paths: c.isNull,
  insert_terminal_files_entry: c.isNull,
  resize_terminal: c.isNull,
  terminate_terminal: TerminateTerminalReply,
  ticket_snapshot: TicketBoardView,
  ticket_call: c.unknown,
  ticket_connect: TicketClientConfiguration,
  ticket_configuration: TicketClientConfiguration,
  ticket_revoke: c.isNull,
  ticket_recover: c.isNull,
  ticket_history: c.array(TicketHistoryView),
  usage_meter_subject: c.nullable(UsageSubject),
  usage_meter_poll: UsageMeterSnapshot,
  usage_meter_refresh: UsageMeterRefresh,
  read_agent_voice_input_availability: VoiceInputAvailabilityView,
  request_agent_voice_input_permission: VoiceInputAvailabilityView,
  start_agent_voice_create: VoiceCreateView,
  read_agent_voice_create: VoiceCreateView,
  stop_agent_voice_create: c.isNull,
  cancel_agent_voice_create: c.isNull,
  read_workspace_changes: WorkspaceChangesView,
  read_workspace_file_diff: FileDiffView,
  wait_workspace_changes: WorkTreeWatchView,
  stage_workspace_changes: WorkspaceChangesView,
  stage_all_workspace_changes: WorkspaceChangesView,
  unstage_workspace_changes: WorkspaceChangesView,
  discard_workspace_changes: WorkspaceChangesView,
  commit_workspace_changes: WorkspaceChangesView,
  pull_workspace_changes: WorkspaceChangesView,
  push_workspace_changes: WorkspaceChangesView,
  "plugin:event|listen": c.isNull,
  "plugin:event|unlisten": c.isNull,
  "plugin:window|close": c.isNull,
  "plugin:window|internal_toggle_maximize": c.isNull,
  "plugin:window|is_maximized": c.boolean,
  "plugin:window|minimize": c.isNull,
  "plugin:window|request_user_attention": c.isNull,
  "plugin:window|start_dragging": c.isNull,
  "plugin:window|toggle_maximize": c.isNull,
} as const;

export type RequestOf<C extends CommandName> = {
  readonly [K in keyof (typeof commandRequests)[C]]: c.Sendable<c.Checked<(typeof commandRequests)[C][K]>>;
};
export type ReplyOf<C extends CommandName> = c.Checked<(typeof commandReplies)[C]>;

export const records = {ListAgentArrangementRequest, AgentAvatarChoice, ArrangedAgentSummary, SetAgentPinnedRequest, MoveAgentRequest, CreateAgentRequest, AgentSummary, ListAgentProfilesRequest, ChatProviderOptionSelection, AgentProfileView, LoadAgentProfileRequest, UpdateAgentProfileRequest, DeleteAgentProfileRequest, AgentDeletion, LoadAgentMindRequest, LearnedSkill, ReadIssue, AgentMindSnapshot, LoadAgentSkillRequest, AgentSkillView, WriteAgentMemoryRequest, WriteAgentSkillRequest, RemoveAgentSkillRequest, SkillRemovalView, ListAgentStartersRequest, AgentStarterView, InstallAgentStarterRequest, StarterInstallView, CreateAgentDraftRequest, AgentDraftText, AgentDraftView, AgentDraftRequest, RetryAgentDraftCleanupRequest, AcceptAgentDraftRequest, StartAgentInstallRequest, AgentInstallStartView, CompleteAgentInstallRequest, TeammateAvailabilityView, AgentAvailabilityView, AgentInstallCompleteView, ReprobeAgentAvailabilityRequest, PlanAgentInstallRequest, AgentInstallPlanView, AgentDocsLinkRequest, AgentMessagingPreference, AgentMessagingPreferenceRequest, AgentInboxRequest, AgentInboxMessage, AgentInboxPage, ResumePromptGetRequest, ResumePromptAgent, ResumePrompt, ResumePromptAnswerRequest, AgentResumePreferencesGetRequest, AgentResumePreferences, AgentResumePreferencesSetRequest, AgentPaneHistoryRequest, ArchivedConversationView, AgentPaneHistory, PaneChoiceRequest2, PaneChoiceRequest3, PaneChoiceRequest4, PaneChoiceRequest, AgentPaneResumeChoiceRequest, AgentPaneResumeChoice, ProbeAgentAvailabilityRequest, AutopilotNextRequest, AutopilotCommandRequest, AutopilotDecision, CancelAutopilotRequest, AgentUsageWindow, AgentUsageDay, AgentUsageSummary, AgentUsageSnapshot, ListManualWorktreesRequest, ManualLaneView, ManualWorktreesView, CreateManualWorktreeRequest, ManualWorktreeLaneRequest, AppQuitReadyRequest, RestoreSummaryRequest, MenuStateRequest, UpdateConfiguration, UpdateConfigurationView, UpdateStatusView, UpdateProgressView, UpdateAvailabilityView, AuthPhaseView, AuthUserView, AuthProblemView, AuthSnapshotView, AuthDiagnosticsView, BrowserBoundsRequest, CreateBrowserSurfaceRequest, BrowserSurfaceView, BrowserSurfaceTargetRequest, ReadBrowserSurfaceRequest, NavigateBrowserSurfaceRequest, ControlBrowserSurfaceRequest, UpdateBrowserSurfacePresentationRequest, CloseBrowserSurfaceRequest, BrowserSurfaceClosed, PickChatAttachmentsRequest, ChatAttachmentView, StageChatBlobRequest, StageDroppedChatAttachmentsRequest, ReleaseChatAttachmentRequest, ListChatSummariesRequest, ChatSummaryView, ChatHistoryView, LoadChatThreadRequest, ChatItemView, ChatThreadView, CreateGeneralChatRequest, RenameChatThreadRequest, UpdateChatConfigurationRequest, SetChatThreadPinnedRequest, ListChatProviderModelsRequest, ChatProviderModel, ChatProviderModelsView, DeleteChatThreadRequest, ChatRemovalView, DeleteAgentChatThreadRequest, ListArchivedChatsRequest, ArchivedChatEntry, ArchivedChatMutationRequest, ListAgentChatSummariesRequest, AgentRailActivity, ListLiveChatRunsRequest, LiveChatRun, LoadAgentChatThreadRequest, CreateAgentChatRequest, RenameAgentChatThreadRequest, SetAgentChatPlanRequest, SetAgentChatModelRequest, ReorderAgentChatTabsRequest, LoadThreadGridRequest, RecoveryNotice, ThreadGridDocument, ThreadGridReply, SaveThreadGridRequest, StartChatTurnRequest, ChatTurnStartView, ReadChatTurnUpdatesRequest, ChatTurnUpdatesView, CancelChatTurnRequest, RespondChatApprovalRequest, StartAgentChatTurnRequest, ReadAgentChatTurnUpdatesRequest, CancelAgentChatTurnRequest, TranscriptSearchRequest, TranscriptSearchHit, TranscriptSearchPage, CancelTranscriptSearchRequest, AccountView, AccountList, AccountDefaultRequest, ClaudeSignOut, ClaudeSignInPage, CreditBalance, ReadDictationSettingsRequest, UpdateDictationSettingsRequest, DictationReadRequest, DictationDeviceView, DictationDeviceCatalogView, DictationLocalEngineView, DictationAvailabilityView, DictationTakeRequest, PreviewRequest, PreviewView, ApplyRequest, VoiceImportOutcome, DictationErrorView, DictationSnapshotView, PresenceView, SetPresenceRequest, PresenceActivityRequest, SyncPresenceRequest, OpenExternalLinkRequest, FileLinkOrigin2, FileLinkOrigin3, FileLinkOrigin, ResolveFileLinkRequest, ResolvedFileLinkView, LoadFilesDraftsRequest, FilesDraftEntry, FilesDraftDocument, SaveFilesDraftsRequest, EnsureFilesResourceRequest, FilesEntryView, FilesResourceView, ListFilesDirectoryRequest, FilesListingView, ReadFilesTextRequest, FilesTextView, SaveFilesTextRequest, FilesPreviewView, CloseFilesResourceRequest, FilesResourceClosed, HostedServiceSettingsRequest, HostedServiceSettings, HostedServiceSettingsView, SaveHostedServiceSettingsRequest, KeepAliveView, SetKeepAliveRequest, ListLaunchPresetsRequest, LaunchSeatKind2, LaunchSeatKind3, LaunchSeatKind, LaunchSlotSpec, SavedLaunchPreset, LaunchPresetsView, SaveLaunchPresetRequest, DeleteLaunchPresetRequest, LegacyAgentSessionsRequest, LegacyAgentSession, LegacyAgentSessions, LegacyImportPickRequest, LegacyReasonCount, LegacySourceReport, LegacyImportReport, LegacyImportPreviewPlace, LegacyImportPreviewAgent, LegacyImportPreview, LegacyImportApplyRequest, LegacySwiftMigrationRequest, LegacySwiftMigrationReason, LegacySwiftMigrationItem, LegacySwiftCarriedPreferences, LegacySwiftImportedAccounts, LegacySwiftMigrationSummary, LegacySwiftMigrationStatus, LegacySwiftScratchpadRun, LegacySwiftStagedNote, LegacySwiftScratchpad, NotificationsSnapshotRequest, NotificationsPollRequest, NotificationsAttentionRequest, NotificationsMarkReadRequest, NotificationsMarkReviewedRequest, NotificationPreferencePatch, PluginConnection, PluginConnectionRequest, ListPromptsRequest, SavedPrompt, PromptLibrary, SavePromptRequest, DeletePromptRequest, PhoneStatus, PairingQr, PairingStatus, RemoteDecision, RemoteRefusedRequest, RemoteStatus, RemoteEnableAction, RemoteDisableAction, RemoteBeginPairingAction, RemoteShowPairingCodeAction, RemoteCancelPairingAction, RemoteApproveAction, RemoteRevokeAction, RemoteResetAction, RemoteArmApprovalsAction, RemoteDisarmApprovalsAction, RemoteDismissRemoteDecisionAction, RemoteAction, ListRoutinesRequest, RoutineCadenceInterval, RoutineCadenceClock, RoutineCadence, RoutineWire, AgentRoutineRevision, RunNowAvailability, RoutineCollectionView, RoutineDraftWire, CreateRoutineRequest, RoutineUpdateWire, UpdateRoutineRequest, SetRoutineEnabledRequest, RunRoutineNowRequest, RunRoutineNowView, DeleteRoutineRequest, DeleteRoutineView, BootstrapRequest, SshWorkspaceView, WorkspaceSummary, BootstrapReply, SaveShellStateRequest, AddWorkspaceRequest, WorkspaceFolderRequest, SetWorkspacePinnedRequest, MoveWorkspaceRequest, RenameWorkspaceRequest, CopyWorkspacePathRequest, ConnectSshWorkspaceRequest, ReconnectSshWorkspaceRequest, LoadWorkspaceLayoutRequest, WorkspaceLayoutReply, SaveWorkspaceLayoutRequest, TaskExecution, TaskExecutionSnapshot, TaskSelectionRequest, TaskExecuteRequest, TaskControlRequest, TavrenPersona, TavrenPersonaView, TavrenPersonaUpdateRequest, TavrenMemoryFileView, TavrenJournalEntry, TavrenMemoryView, TavrenMemoryRememberRequest, TavrenMemoryReplaceRequest, TavrenMemoryForgetRequest, TavrenForgetView, TavrenMemoryForgetAllRequest, TavrenJournalEntryInput, TavrenJournalRecordRequest, ReflectionItemView, ReflectionView, TavrenReflectionConfigureRequest, TavrenReflectionTurn, TavrenReflectionStartRequest, TavrenReflectionDecideRequest, VoiceContextRequest, WorkResolutionCandidate, WorkResolutionRequest, WorkResolutionResponse, VoiceLiveSessionRequest, VoiceLiveSession, VoiceLiveConnectRequest, VoiceLiveSocketReply, VoiceLiveSendRequest, VoiceLiveCloseRequest, VoiceTavrenPromptWorkspace, VoiceEvidence, VoiceContext, VoiceTavrenPromptPane, VoiceTavrenPromptPaneSummary, VoiceTavrenPromptRequest, VoiceTavrenPromptResponse, TelemetryPreferences, TelemetryIdentityView, HistorySettings, SetTerminalAssistEnabledRequest, ClearTerminalAssistHistoryRequest, ClearedTerminalHistory, TerminalHostReadRequest, HostNotStarted, HostRunning, HostInProcess, HostDisabled, HostStatus, HostGateView, TerminalHostStatusView, HostSessionView, HostSessionList, TerminalHostSessionKillRequest, TerminalHostConfirmedRequest, TerminalHostSwitchRequest, ClearedHostScrollback, LaunchWorkspaceSeatRequest, LaunchWorkspaceTerminalsRequest, LaunchedWorkspaceTerminal, LaunchWorkspaceTerminalsReply, TerminalPreference2, TerminalPreference3, TerminalPreference4, TerminalPreference5, TerminalPreference, TerminalProfileList, StartTerminalRequest, TerminalBackendInfo, TerminalRestoreOutcome, TerminalStartResult, AttachTerminalRequest, RestartAgentTerminalForAutopilotRequest, ReadTerminalOutputRequest, TerminalExitStatus, UsageAccountKey2, UsageAccountKey3, UsageAccountKey, UsageContext, UsageSession, UsageWindow, UsageCredits, UsageReading, PaneUsage, GhostView, TerminalReadView, WriteTerminalRequest, StageTerminalClipboardImageRequest, InsertTerminalDropPathsRequest, InsertTerminalFilesEntryRequest, ResizeTerminalRequest, TerminateTerminalRequest, TerminateTerminalReply, TicketCommentView, TicketConnectionView, TicketIssueView, TicketNamedView, TicketBoardView, TicketCall, TicketConnection, TicketServerLaunch, TicketServers, TicketClientConfiguration, TicketRevoke, TicketHistoryRequest, TicketHistoryView, UsageMeterSubjectRequest, UsageSubject, UsageMeterPollRequest, UsageMeterSnapshot, UsageMeterRefreshRequest, UsageMeterRefresh, VoiceInputAvailabilityRequest, VoiceInputAvailabilityView, VoiceInputPermissionRequest, AgentVoiceCreateRequest, VoiceCreateErrorView, VoiceDraft, VoiceCreateView, VoiceCreateRequest, ReadWorkspaceChangesRequest, ChangedFileView, UpstreamCounts, WorkspaceChangesView, ReadWorkspaceFileDiffRequest, DiffLine, FileDiffView, WaitWorkspaceChangesRequest, WorkTreeWatchView, StageWorkspaceChangesRequest, StageAllWorkspaceChangesRequest, UnstageWorkspaceChangesRequest, DiscardWorkspaceChangesRequest, CommitWorkspaceChangesRequest, PullWorkspaceChangesRequest, PushWorkspaceChangesRequest} as const;

export const mainWindowCommands: readonly CommandName[] = [
  "abandon_agent_draft",
  "accept_agent_draft",
  "add_workspace",
  "agent_install_open_docs",
  "agent_message_inbox",
  "agent_messaging_preference",
  "agent_pane_history",
  "agent_pane_resume_choice",
  "agent_resume_preferences_get",
  "agent_resume_preferences_set",
  "agent_usage_save_card",
  "agent_usage_snapshot",
  "app_quit_ready",
  "apply_vocalyn_import",
  "archive_agent_chat_thread",
  "archive_chat_thread",
  "attach_terminal",
  "auth_begin_sign_in",
  "auth_bootstrap",
  "auth_cancel_sign_in",
  "auth_open_privacy",
  "auth_open_signup",
  "auth_open_terms",
  "auth_prewarm_sign_in",
  "auth_reopen_sign_in",
  "auth_sign_in_diagnostics",
  "auth_sign_out",
  "auth_snapshot",
  "autopilot_next",
  "bootstrap",
  "cancel_agent_chat_turn",
  "cancel_agent_draft",
  "cancel_agent_voice_create",
  "cancel_autopilot",
  "cancel_chat_turn",
  "cancel_claude_sign_in",
  "cancel_dictation",
  "cancel_transcript_search",
  "claude_accounts",
  "claude_sign_in_page",
  "clear_terminal_assist_history",
  "close_browser_surface",
  "close_files_resource",
  "codex_accounts",
  "commit_workspace_changes",
  "complete_agent_install",
  "connect_claude_account",
  "connect_codex_account",
  "connect_ssh_workspace",
  "control_browser_surface",
  "copy_workspace_path",
  "create_agent",
  "create_agent_chat",
  "create_browser_surface",
  "create_general_chat",
  "create_manual_worktree",
  "create_routine",
  "credits_balance",
  "delete_agent_chat_thread",
  "delete_agent_profile",
  "delete_chat_thread",
  "delete_launch_preset",
  "delete_prompt",
  "delete_routine",
  "discard_workspace_changes",
  "disconnect_claude_account",
  "discord_presence_status",
  "draft_agent_with_ai",
  "ensure_files_resource",
  "get_agent_availability",
  "get_restore_summary",
  "hosted_service_settings",
  "insert_terminal_drop_paths",
  "insert_terminal_files_entry",
  "install_agent_starter",
  "keep_alive_status",
  "launch_workspace_terminals",
  "legacy_agent_sessions",
  "legacy_import_apply",
  "legacy_import_pick",
  "legacy_import_swift_profile",
  "legacy_swift_migration_dismiss_notice",
  "legacy_swift_migration_retry",
  "legacy_swift_migration_scratchpad",
  "legacy_swift_migration_status",
  "list_agent_arrangement",
  "list_agent_chat_summaries",
  "list_agent_profiles",
  "list_agent_rail_activity",
  "list_agent_starters",
  "list_archived_chats",
  "list_chat_provider_models",
  "list_chat_summaries",
  "list_dictation_input_devices",
  "list_files_directory",
  "list_launch_presets",
  "list_live_chat_runs",
  "list_manual_worktrees",
  "list_prompts",
  "list_routines",
  "list_terminal_profiles",
  "load_agent_chat_thread",
  "load_agent_mind",
  "load_agent_profile",
  "load_agent_skill",
  "load_chat_thread",
  "load_files_drafts",
  "load_thread_grid",
  "load_workspace_layout",
  "move_agent",
  "move_workspace",
  "native_updater_install_now",
  "native_updater_status",
  "navigate_browser_surface",
  "notifications_mark_all_read",
  "notifications_mark_read",
  "notifications_mark_reviewed",
  "notifications_open_system_settings",
  "notifications_play_sample",
  "notifications_poll",
  "notifications_refresh_authorization",
  "notifications_report_attention",
  "notifications_request_authorization",
  "notifications_set_preferences",
  "notifications_snapshot",
  "open_external_link",
  "pick_chat_attachments",
  "plan_agent_install",
  "plugin:event|listen",
  "plugin:event|unlisten",
  "plugin:window|close",
  "plugin:window|internal_toggle_maximize",
  "plugin:window|is_maximized",
  "plugin:window|minimize",
  "plugin:window|request_user_attention",
  "plugin:window|start_dragging",
  "plugin:window|toggle_maximize",
  "plugin_connection_action",
  "plugin_connections",
  "preview_vocalyn_import",
  "probe_agent_availability",
  "pull_workspace_changes",
  "purge_archived_chat",
  "push_workspace_changes",
  "read_agent_chat_turn_updates",
  "read_agent_voice_create",
  "read_agent_voice_input_availability",
  "read_browser_surface",
  "read_chat_turn_updates",
  "read_dictation",
  "read_dictation_availability",
  "read_dictation_settings",
  "read_files_preview",
  "read_files_text",
  "read_terminal_output",
  "read_workspace_changes",
  "read_workspace_file_diff",
  "reconnect_ssh_workspace",
  "recover_manual_worktree",
  "release_chat_attachment",
  "remote_action",
  "remote_status",
  "remove_agent_skill",
  "remove_manual_worktree",
  "remove_workspace_from_list",
  "rename_agent_chat_thread",
  "rename_chat_thread",
  "rename_workspace",
  "reorder_agent_chat_tabs",
  "reprobe_agent_availability",
  "request_agent_voice_input_permission",
  "request_dictation_permission",
  "resize_terminal",
  "resolve_file_link",
  "respond_chat_approval",
  "restart_agent_terminal_for_autopilot",
  "restore_archived_chat",
  "resume_prompt_answer",
  "resume_prompt_get",
  "retry_agent_draft_cleanup",
  "reveal_workspace",
  "run_routine_now",
  "save_files_drafts",
  "save_files_text",
  "save_hosted_service_settings",
  "save_launch_preset",
  "save_prompt",
  "save_shell_state",
  "save_thread_grid",
  "save_workspace_layout",
  "search_transcripts",
  "select_dictation_whisper_model",
  "set_agent_chat_model",
  "set_agent_chat_plan",
  "set_agent_messaging_preference",
  "set_agent_pinned",
  "set_app_menu_state",
  "set_chat_thread_pinned",
  "set_default_claude_account",
  "set_default_codex_account",
  "set_discord_presence",
  "set_keep_alive",
  "set_routine_enabled",
  "set_terminal_assist_enabled",
  "set_workspace_pinned",
  "stage_all_workspace_changes",
  "stage_chat_blob",
  "stage_dropped_chat_attachments",
  "stage_terminal_clipboard_image",
  "stage_workspace_changes",
  "start_agent_chat_turn",
  "start_agent_install",
  "start_agent_voice_create",
  "start_chat_turn",
  "start_dictation",
  "start_terminal",
  "stop_agent_voice_create",
  "stop_dictation",
  "sync_discord_presence",
  "task_control",
  "task_execute",
  "task_execution_clear_error",
  "task_execution_refresh",
  "task_execution_snapshot",
  "task_validate_selection",
  "tavren_journal_record",
  "tavren_memory_forget",
  "tavren_memory_forget_all",
  "tavren_memory_read",
  "tavren_memory_remember",
  "tavren_memory_replace",
  "tavren_memory_reveal",
  "tavren_persona_get",
  "tavren_persona_update",
  "tavren_reflection_cancel",
  "tavren_reflection_configure",
  "tavren_reflection_decide",
  "tavren_reflection_get",
  "tavren_reflection_start",
  "telemetry_identity",
  "telemetry_preferences",
  "telemetry_set_preferences",
  "terminal_assist_settings",
  "terminal_host_clear_scrollback",
  "terminal_host_restart",
  "terminal_host_session_kill",
  "terminal_host_sessions_list",
  "terminal_host_set_keep_agents_running",
  "terminal_host_set_persistence",
  "terminal_host_status",
  "terminate_terminal",
  "ticket_call",
  "ticket_configuration",
  "ticket_connect",
  "ticket_history",
  "ticket_recover",
  "ticket_revoke",
  "ticket_snapshot",
  "unstage_workspace_changes",
  "update_agent_profile",
  "update_availability",
  "update_browser_surface_presentation",
  "update_chat_configuration",
  "update_check",
  "update_configure",
  "update_dictation_settings",
  "update_download",
  "update_open_installer_download",
  "update_progress",
  "update_restart",
  "update_routine",
  "usage_meter_poll",
  "usage_meter_refresh",
  "usage_meter_subject",
  "voice_context_read",
  "voice_live_close",
  "voice_live_connect",
  "voice_live_send",
  "voice_live_session",
  "voice_resolve_work",
  "voice_tavren_prompt",
  "wait_workspace_changes",
  "write_agent_memory",
  "write_agent_skill",
  "write_terminal",
];
