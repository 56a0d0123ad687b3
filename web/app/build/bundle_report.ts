// Writes "bundle-report.json" beside the bundle: every output file with its
// raw and Brotli-compressed size (the compression the desktop program embeds
// it with), and the total of the JavaScript the entry loads before anything
// is imported lazily.

import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";

import type { Plugin } from "vite";

interface FileReport {
  file: string;
  bytes: number;
  brotliBytes: number;
  initial: boolean;
}

function compressedSize(data: Uint8Array): number {
  return brotliCompressSync(data, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
}

export function bundleReport(): Plugin {
  return {
    name: "vz-bundle-report",
    apply: "build",
    // After the files are written, so the sizes are those of the files.
    writeBundle(options, bundle) {
      const folder = options.dir ?? ".";
      const initial = new Set<string>();
      const visit = (name: string) => {
        const chunk = bundle[name];
        if (initial.has(name) || chunk === undefined || chunk.type !== "chunk") return;
        initial.add(name);
        chunk.imports.forEach(visit);
      };
      for (const [name, output] of Object.entries(bundle)) {
        if (output.type === "chunk" && output.isEntry) visit(name);
      }
      const files: FileReport[] = Object.values(bundle).map((output) => {
        const data = readFileSync(join(folder, output.fileName));
        return {
          file: output.fileName,
          bytes: data.byteLength,
          brotliBytes: compressedSize(data),
          initial: initial.has(output.fileName),
        };
      });
      const initialFiles = files.filter((file) => file.initial);
      const report = {
        initialJavaScript: {
          bytes: initialFiles.reduce((sum, file) => sum + file.bytes, 0),
          brotliBytes: initialFiles.reduce((sum, file) => sum + file.brotliBytes, 0),
        },
        files: files.sort((a, b) => a.file.localeCompare(b.file)),
      };
      writeFileSync(join(folder, "bundle-report.json"), `${JSON.stringify(report, null, 2)}\n`);
    },
  };
}
