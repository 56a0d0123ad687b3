// An assistant's Markdown. Raw HTML in the text is dropped, never rendered,
// and links open in the user's own browser rather than in this window.

import { memo } from "react";
import ReactMarkdown from "react-markdown";

interface Props {
  text: string;
  onOpenLink(url: string): void;
}

export const Markdown = memo(function Markdown({ text, onOpenLink }: Props) {
  return (
    <div className="vz-chat-markdown">
      <ReactMarkdown
        skipHtml
        components={{
          a: ({ href, children }) => (
            <a
              href={href}
              onClick={(event) => {
                event.preventDefault();
                if (href) onOpenLink(href);
              }}
            >
              {children}
            </a>
          ),
          img: ({ alt }) => <span className="vz-chat-image-alt">{alt ? `[${alt}]` : "[image]"}</span>,
        }}
      >
        {text}
      </ReactMarkdown>
    </div>
  );
});
