# deployment_ini FILE [NAME=VALUE...]: the deployment file of a run against
# the web fixture on $WEB: the resolver file $WORK/resolv.conf, the exit
# address and the node test both asked of http://$WEB/ip alone, then the
# values given (names not among these: the first of a name counts).
deployment_ini() {
    local file=$1
    shift
    cat > "$file" <<INI
[basic]
resolv_conf=$WORK/resolv.conf
exit_ip_url_1=http://$WEB/ip
exit_ip_url_2=
exit_ip_url_3=
node_test_site_1=http://$WEB/ip
node_test_site_2=
INI
    printf '%s\n' "$@" >> "$file"
}
