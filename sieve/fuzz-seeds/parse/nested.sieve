if allof(not anyof(true, false), not not true) {
  if exists "X" { if size :over 1k { keep; } else { discard; } }
}
