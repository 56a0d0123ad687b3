// A task's comments as threads: each top-level comment with its replies
// under it, a reply box per thread and a box for a new comment. Bodies are
// plain text.

import { useState } from "react";

import type { BoardState } from "./board_state";
import { type Board, type Comment, type Task, threadsOf } from "./board_view";

interface Props {
  state: BoardState;
  board: Board;
  task: Task;
  readOnly: boolean;
}

function CommentBody({ comment }: { comment: Comment }) {
  return (
    <>
      <strong>{comment.author}</strong> <time>{comment.createdAt}</time>
      <p className="vz-board-text">{comment.body}</p>
    </>
  );
}

// A comment box: `parentId` makes what it sends a reply.
function CommentBox({ state, task, parentId, label, action, onSent }: {
  state: BoardState;
  task: Task;
  parentId: string | null;
  label: string;
  action: string;
  onSent?(): void;
}) {
  const [body, setBody] = useState("");
  const send = async () => {
    const fields = { issueId: task.id, body, ...(parentId === null ? {} : { parentId }) };
    if (!(await state.settle(task.id, await state.api.write("save_comment", fields)))) return;
    setBody("");
    onSent?.();
  };
  return (
    <>
      <label>
        {label}
        <textarea value={body} onChange={(event) => setBody(event.target.value)} rows={3} />
      </label>
      <button type="button" disabled={body.trim() === ""} onClick={() => void send()}>{action}</button>
    </>
  );
}

export function TaskComments({ state, board, task, readOnly }: Props) {
  const [replying, setReplying] = useState<string | null>(null);
  return (
    <section aria-label="Comments">
      <h3>Comments</h3>
      <ul className="vz-board-list">
        {threadsOf(board, task).map(({ root, replies }) => (
          <li key={root.id} className="vz-board-thread">
            <CommentBody comment={root} />
            {replies.length > 0 && (
              <ul className="vz-board-list vz-board-replies" aria-label={`Replies to ${root.author}`}>
                {replies.map((reply) => (
                  <li key={reply.id}><CommentBody comment={reply} /></li>
                ))}
              </ul>
            )}
            {!readOnly && replying !== root.id && (
              <button type="button" onClick={() => setReplying(root.id)}>Reply</button>
            )}
            {!readOnly && replying === root.id && (
              <CommentBox state={state} task={task} parentId={root.id} label="Reply" action="Send reply" onSent={() => setReplying(null)} />
            )}
          </li>
        ))}
      </ul>
      {!readOnly && <CommentBox state={state} task={task} parentId={null} label="New comment" action="Comment" />}
    </section>
  );
}
