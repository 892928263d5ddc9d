#!/usr/bin/perl
# client.pl HOST PORT health|METHOD [SECONDS]: GET /health, or one WebSocket
# request to METHOD with no arguments; prints the body or the answer, exits 1
# on a refusal and 2 when nothing came within SECONDS (10 by default). Closes
# the WebSocket with 1000 afterwards.
use strict;
use warnings;
use IO::Socket::IP;

my ($host, $port, $what, $seconds) = @ARGV;
$seconds //= 10;
$SIG{ALRM} = sub { print STDERR "no answer within ${seconds}s\n"; exit 2 };
alarm $seconds;

my $s = IO::Socket::IP->new(PeerHost => $host, PeerPort => $port) or die "connect $host:$port: $!\n";
my $authority = ($host =~ /:/ ? "[$host]" : $host) . ":$port";
sub readn {
    my ($n) = @_;
    my $b = '';
    while (length $b < $n) { sysread($s, $b, $n - length $b, length $b) or die "connection closed\n" }
    return $b;
}
sub head {
    my $h = '';
    $h .= readn(1) while $h !~ /\r\n\r\n/;
    return $h;
}

if ($what eq 'health') {
    print $s "GET /health HTTP/1.1\r\nHost: $authority\r\nConnection: close\r\n\r\n";
    my $h = head();
    $h =~ m{^HTTP/1\.1 200 } or do { print STDERR $h; exit 1 };
    my ($len) = $h =~ /^Content-Length: *(\d+)/mi;
    print readn($len);
    exit 0;
}

print $s "GET /ws HTTP/1.1\r\nHost: $authority\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" .
  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
my $h = head();
$h =~ m{^HTTP/1\.1 101 } or do { print STDERR $h; exit 1 };
# A client frame must be masked; a zero key leaves the payload as it is.
my $req = qq({"id":"1","method":"$what","args":[]});
print $s pack('CC', 0x81, 0x80 | length $req) . "\0\0\0\0" . $req;
my ($op, $len) = unpack 'CC', readn(2);
$len = unpack 'n', readn(2) if $len == 126;
$len = unpack 'Q>', readn(8) if $len == 127;
print readn($len), "\n";
print $s pack('CC', 0x88, 0x82) . "\0\0\0\0" . pack('n', 1000);
