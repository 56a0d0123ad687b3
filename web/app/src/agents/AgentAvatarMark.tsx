// An Agent's avatar as a small mark: its form and swatch, or its initial.

import type { AgentAvatar } from "./agent_types";

export function AgentAvatarMark({ avatar, name }: { avatar: AgentAvatar | undefined; name: string }) {
  const initial = [...name.trim()][0]?.toUpperCase() ?? "?";
  return (
    <span
      className="vz-agent-avatar"
      aria-hidden="true"
      data-form={avatar?.form ?? "none"}
      data-eyes={avatar?.eyes}
      data-swatch={avatar ? avatar.swatch % 8 : undefined}
    >
      {initial}
    </span>
  );
}
