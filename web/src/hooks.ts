// Timers that respect the page: polls pause while the page is hidden.
import { useEffect, useRef, useState } from 'preact/hooks';

// Runs `f` now, every `ms` while the page is visible, and at once when it becomes visible again.
export function usePoll(f: () => void | Promise<void>, ms: number, deps: unknown[] = []) {
  const latest = useRef(f);
  latest.current = f;
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    let stopped = false;
    let running = false;
    const tick = async () => {
      clearTimeout(timer);
      if (stopped || running) return;
      running = true;
      if (document.visibilityState === 'visible') {
        try {
          await latest.current();
        } catch {
          // each poll shows its own failure; the next tick tries again
        }
      }
      running = false;
      if (!stopped) timer = setTimeout(tick, ms);
    };
    const onVisible = () => {
      if (document.visibilityState === 'visible') tick();
    };
    tick();
    document.addEventListener('visibilitychange', onVisible);
    return () => {
      stopped = true;
      clearTimeout(timer);
      document.removeEventListener('visibilitychange', onVisible);
    };
  }, [ms, ...deps]);
}

// The current time, renewed every `ms`.
export function useNow(ms = 1000): number {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const id = setInterval(() => setNow(Date.now()), ms);
    return () => clearInterval(id);
  }, [ms]);
  return now;
}
