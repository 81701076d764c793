#!/usr/bin/perl
# What a user would write instead of queue_send: the same ftok, msgget and msgsnd, in Perl.
use strict;
use warnings;
use IPC::SysV qw(ftok IPC_CREAT);

my ($cmd, $text) = @ARGV;
$text //= "";
my $key = ftok("/tmp/Rovix_Recv", 274) // die "ftok failed: $!\n";
my $queue = msgget($key, IPC_CREAT | 0660) // die "msgget failed: $!\n";
my $message = pack("l! l l", 1, hex($cmd), length $text) . $text;
msgsnd($queue, $message, 0) or die "msgsnd failed: $!\n";
