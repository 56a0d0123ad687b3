// The runs' last failure, with Dismiss and Refresh.

import type { BoardState } from "./board_state";

export function RunBanner({ state }: { state: BoardState }) {
  const { runs, api, settleRuns } = state;
  if (runs?.lastError === undefined) return null;
  return (
    <div className="vz-board-banner" role="alert">
      <p>{runs.lastError}</p>
      <button type="button" onClick={async () => settleRuns("board", await api.clearRunError())}>
        Dismiss
      </button>
      <button type="button" onClick={async () => settleRuns("board", await api.refreshRuns())}>
        Refresh
      </button>
    </div>
  );
}
