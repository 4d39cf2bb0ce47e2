// esbuild bundles the style sheets that the scripts import.
declare module '*.css';
