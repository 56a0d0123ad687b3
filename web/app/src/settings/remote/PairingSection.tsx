// Pairing a phone: the QR code with its countdown and, on request, the
// code to type instead; once the phone has claimed, its name and the
// six-digit code to compare, the permissions to grant and Approve. An
// expired pairing shows nothing to scan or type and offers to begin again.

import { useEffect, useState } from "react";

import {
  type PairingStatus,
  type Permission,
  type Permissions,
  type RemoteAction,
  choosePermission,
  countdownText,
  groupedCode,
  groupedDigits,
  kNoPermissions,
  kPermissions,
  permissionAllowed,
  qrPixels,
  qrViewBox,
  secondsLeft,
  typedDigits,
} from "./remote_view";

interface Props {
  pairing: PairingStatus;
  busy: boolean;
  act(request: RemoteAction): Promise<void>;
}

export function PairingSection({ pairing, busy, act }: Props) {
  const left = useSecondsLeft(pairing.expiresAt);
  const expired = left === 0;
  return (
    <section className="vz-remote-pairing" aria-label="Pairing">
      {expired ? (
        <p role="status">This pairing has expired.</p>
      ) : pairing.verificationCode === undefined ? (
        <Unclaimed pairing={pairing} busy={busy} act={act} left={left} />
      ) : (
        <Claimed pairing={pairing} busy={busy} act={act} verificationCode={pairing.verificationCode} />
      )}
      <span className="vz-row">
        {expired && (
          <button type="button" className="vz-button vz-primary" disabled={busy} onClick={() => void act({ type: "beginPairing" })}>
            Begin again
          </button>
        )}
        <button type="button" className="vz-button" disabled={busy} onClick={() => void act({ type: "cancelPairing" })}>
          Cancel pairing
        </button>
      </span>
    </section>
  );
}

// Seconds until `expiresAt`, counted down once a second by this component alone.
function useSecondsLeft(expiresAt: number): number {
  const [now, setNow] = useState(() => Date.now());
  const left = secondsLeft(expiresAt, now);
  useEffect(() => {
    if (left === 0) return;
    const timer = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(timer);
  }, [left === 0]);
  return left;
}

function Unclaimed({ pairing, busy, act, left }: Props & { left: number }) {
  return (
    <>
      <p>Scan this code with the phone, or type the pairing code on it.</p>
      {pairing.qr && <QrCode size={pairing.qr.size} path={pairing.qr.path} />}
      <p className="vz-hint" aria-live="off">
        Expires in <span className="vz-remote-countdown">{countdownText(left)}</span>
      </p>
      {pairing.code !== undefined ? (
        <p>
          Pairing code: <code className="vz-remote-code">{groupedCode(pairing.code)}</code>
        </p>
      ) : (
        <button type="button" className="vz-button" disabled={busy} onClick={() => void act({ type: "showPairingCode" })}>
          Show code
        </button>
      )}
    </>
  );
}

// The dark modules as one path, with four light modules of quiet zone round them.
function QrCode({ size, path }: { size: number; path: string }) {
  const pixels = qrPixels(size);
  return (
    <svg
      className="vz-remote-qr"
      role="img"
      aria-label="Pairing QR code"
      viewBox={qrViewBox(size)}
      style={{ width: pixels, height: pixels }}
      shapeRendering="crispEdges"
    >
      <rect x={-4} y={-4} width={size + 8} height={size + 8} fill="#ffffff" />
      <path d={path} fill="#000000" />
    </svg>
  );
}

function Claimed({ pairing, busy, act, verificationCode }: Props & { verificationCode: string }) {
  const [permissions, setPermissions] = useState<Permissions>(kNoPermissions);
  const [typed, setTyped] = useState("");
  const [confirmed, setConfirmed] = useState(false);
  // A typed code must be the shown one; with none typed, the confirmation stands for it.
  const matches = typed.trim() === "" ? confirmed : typedDigits(typed) === verificationCode;
  const approve = () => {
    if (!matches) return;
    void act({ type: "approve", pairingId: pairing.id, verificationCode, ...permissions });
  };
  return (
    <>
      <p>
        <strong className="vz-remote-phone-name">{pairing.phoneName ?? "Phone"}</strong> wants to pair.
      </p>
      <p>
        Verification code: <code className="vz-remote-verification">{groupedDigits(verificationCode)}</code>
      </p>
      <p className="vz-hint">Compare it with the code on the phone. Approve only if the two are the same.</p>
      <label className="vz-field">
        Code on the phone
        <input name="verificationCode" inputMode="numeric" autoComplete="off" value={typed} onChange={(event) => setTyped(event.target.value)} />
      </label>
      <label className="vz-check">
        <input type="checkbox" name="codeConfirmed" checked={confirmed} onChange={(event) => setConfirmed(event.target.checked)} />
        The phone shows {groupedDigits(verificationCode)}
      </label>
      <PermissionChoices permissions={permissions} onChange={setPermissions} />
      <button type="button" className="vz-button vz-primary" disabled={busy || !matches} onClick={approve}>
        Approve
      </button>
    </>
  );
}

function PermissionChoices({ permissions, onChange }: { permissions: Permissions; onChange(next: Permissions): void }) {
  const set = (key: Permission, on: boolean) => onChange(choosePermission(permissions, key, on));
  return (
    <fieldset className="vz-remote-permissions">
      <legend>The phone may</legend>
      {kPermissions.map(({ key, label, allows }) => (
        <div key={key} className="vz-remote-permission">
          <label className="vz-check">
            <input
              type="checkbox"
              name={key}
              checked={permissions[key]}
              disabled={!permissionAllowed(permissions, key)}
              aria-describedby={`vz-remote-allows-${key}`}
              onChange={(event) => set(key, event.target.checked)}
            />
            {label}
          </label>
          <p className="vz-hint" id={`vz-remote-allows-${key}`}>
            {allows}
          </p>
        </div>
      ))}
    </fieldset>
  );
}
