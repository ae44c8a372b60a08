// The main window's module. Its pages (sign-in, home, settings, all set)
// take this slot; until then it shows the frame with the update card.
import { Mark, UpdateRow, WORDMARK_URL, useCaptureSupport, useUpdate } from '../shared/UpdateRow.jsx';
import { ThemeToggle } from '../frame/ThemeToggle.jsx';

export default function App() {
  const update = useUpdate();
  const capture = useCaptureSupport();
  return (
    <main class="vn-page">
      <header class="vn-head">
        <Mark size={28} className="vn-invert" />
        <img class="vn-wordmark vn-invert" src={WORDMARK_URL} alt="Vantrel" height="18" />
        <ThemeToggle className="vn-head-end" />
      </header>
      <UpdateRow version={update.version} required={update.required} />
      <section class="vn-card vn-placeholder" data-slot="main-window" data-screen={capture ? String(capture.screen) : 'unknown'}>
        <div class="vn-label">Vantrel</div>
        <p class="vn-fine">Main window</p>
      </section>
    </main>
  );
}
