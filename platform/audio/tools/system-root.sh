# The simulated audio system's root, resolved as the program resolves it (platform/audio's
# system_root): $OV_AUDIO_SYSTEM_ROOT, else $XDG_DATA_HOME/orvenna-audio-system with
# ~/.local/share when XDG_DATA_HOME is unset or not absolute. Sourced by the stand-in tools.
if [ -n "${OV_AUDIO_SYSTEM_ROOT:-}" ]; then
  root=$OV_AUDIO_SYSTEM_ROOT
else
  case "${XDG_DATA_HOME:-}" in
    /*) root=$XDG_DATA_HOME/orvenna-audio-system ;;
    *) root=${HOME:?no home folder}/.local/share/orvenna-audio-system ;;
  esac
fi
hal=$root/Plug-Ins/HAL
receipts=$root/receipts

# A receipt identifier names a marker file: nothing that could leave the receipts folder.
valid_receipt_id() {
  case "$1" in
    '' | .* | */*) return 1 ;;
  esac
  return 0
}
