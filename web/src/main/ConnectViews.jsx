// The two views of a sign-in by browser under way: waiting for the browser,
// and the sign-in that took too long.

// Where no browser could be opened, `address` is the sign-in page's address,
// shown to be copied into a browser elsewhere.
export function WaitingView({ onCancel, address }) {
  return (
    <div class="vn-connect vn-waiting" aria-live="polite">
      <div class="vn-spinner" />
      <div class="vn-label">Finish signing in</div>
      {address ? (
        <div class="vn-no-browser">
          <b role="alert">We couldn't open a web browser</b>
          <p class="vn-fine">Copy this address into a browser to sign in.</p>
          <p class="vn-sign-in-address" aria-label="Sign-in address">{address}</p>
        </div>
      ) : null}
      <ol class="vn-steps">
        {address ? null : <li class="done"><span class="vn-step-tick" aria-hidden="true">✓</span>A browser tab just opened</li>}
        <li>Sign in there — or create your account</li>
        <li>This app finishes by itself</li>
      </ol>
      <p class="vn-fine">Take your time — signing up can take a few minutes.</p>
      <button type="button" class="vn-btn-ghost" onClick={onCancel}>Start over</button>
    </div>
  );
}

export function ExpiredView({ onRetry }) {
  return (
    <div class="vn-connect vn-expired" aria-live="polite">
      <div class="vn-label">That sign-in took too long</div>
      <p class="vn-fine">No problem — it happens. Click below and finish signing in within 15 minutes.</p>
      <button type="button" class="vn-btn vn-btn-cta" onClick={onRetry}>Sign in with your browser</button>
    </div>
  );
}

// The waiting or the expired view, as the status says.
export function ConnectView({ status, sign_in }) {
  return status?.connect_state === 'expired'
    ? <ExpiredView onRetry={sign_in.retry} />
    : <WaitingView onCancel={sign_in.cancel} address={sign_in.address} />;
}

export const SIGN_IN_FAILED = "We couldn't reach the sign-in page. Check your internet and try again.";
