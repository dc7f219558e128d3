#!/bin/sh
# The runner speaks through an outside neural voice program, "piper". It is not packaged for this
# system (Debian's package named piper is an unrelated program), so this script downloads nothing:
# it says where the runner looks, and what it has found.
root="${HOME:+$HOME/}.vemora"
cat <<TEXT
The runner looks for the voice program, in this order, at:
  $root/piper/venv/bin/piper
  $root/piper/piper/piper
  $root/piper/piper
  piper on your PATH
and for voice models (files ending in .onnx, such as en_US-amy-medium.onnx) in:
  $root/voices

Install the program and at least one voice there by hand. Any program serves that takes
  --model MODEL.onnx --output_file OUT.wav
and the text on its standard input, and writes a WAV file.
TEXT
found=""
for c in "$root/piper/venv/bin/piper" "$root/piper/piper/piper" "$root/piper/piper"; do
  if [ -f "$c" ] && [ -x "$c" ]; then found="$c"; break; fi
done
[ -z "$found" ] && found="$(command -v piper 2>/dev/null || true)"
echo
if [ -n "$found" ]; then echo "Found the program: $found"; else echo "No program found yet."; fi
n=$(find "$root/voices" -maxdepth 1 -type f -name '*.onnx' 2>/dev/null | wc -l)
echo "Voices found: $n"
