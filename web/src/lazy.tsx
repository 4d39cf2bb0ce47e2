// Pages kept out of the first load: their module is fetched when first shown.
import type { FunctionComponent } from 'preact';
import { useEffect, useState } from 'preact/hooks';

export function lazy<P extends object>(load: () => Promise<Record<string, unknown>>, name: string): FunctionComponent<P> {
  let loaded: FunctionComponent<P> | null = null;
  let loading: Promise<void> | null = null;
  return function Lazy(props: P) {
    const [, setReady] = useState(false);
    const [failed, setFailed] = useState(false);
    useEffect(() => {
      if (loaded) return;
      loading ??= load().then((m) => {
        loaded = m[name] as FunctionComponent<P>;
      });
      loading.then(
        () => setReady(true),
        () => {
          loading = null;
          setFailed(true);
        },
      );
    }, []);
    if (loaded) {
      const Page = loaded;
      return <Page {...props} />;
    }
    return failed ? <p class="offline">Нет связи: страница не загрузилась. Обновите её.</p> : <p class="muted">Загрузка…</p>;
  };
}
