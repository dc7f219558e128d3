#pragma once

namespace runner::lsp {

// A small language server: answers each request after a notification of its own, and acts on
// a few method names.
constexpr const char* kFakeServer = R"PL(
$| = 1; binmode STDIN; binmode STDOUT;
my $log;
open($log, '>>', $ENV{LSP_LOG}) or die if $ENV{LSP_LOG};
while (1) {
  my $len;
  while (defined(my $line = <STDIN>)) {
    $line =~ s/[\r\n]+$//;
    last if $line eq '';
    $len = $1 if $line =~ /^content-length:\s*(\d+)/i;
  }
  last unless defined $len;
  my $body = '';
  while (length($body) < $len) {
    my $n = read(STDIN, $body, $len - length($body), length($body));
    last unless $n;
  }
  if ($log) { print $log "$body\n"; $log->flush(); }
  my ($id) = $body =~ /^\{"id":(\d+),/;
  my ($m) = $body =~ /"method":"([^"]*)"/;
  my ($p) = $body =~ /"params":(.*)\}$/s;
  next unless defined $id;
  my $out;
  if ($m =~ /Symbol$/) { $out = qq({"error":{"code":-32601,"message":"no"},"id":$id,"jsonrpc":"2.0"}); }
  elsif ($m eq 'null') { $out = qq({"id":$id,"jsonrpc":"2.0","result":null}); }
  elsif ($m eq 'die') { exit 0; }
  elsif ($m eq 'bad') { print "Content-Length: -1\r\n\r\n"; next; }
  else { $out = qq({"id":$id,"jsonrpc":"2.0","result":{"echo":$p}}); }
  my $note = '{"jsonrpc":"2.0","method":"window/logMessage","params":{}}';
  print "Content-Type: x\r\ncontent-length: " . length($note) . "\r\n\r\n$note";
  print "Content-Length: " . length($out) . "\r\n\r\n$out";
}
)PL";

}  // namespace runner::lsp
